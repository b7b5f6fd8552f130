// The drawing math of the telemetry pictures, without the DOM: the spectrum's
// log-frequency and decibel axes and its curve from the engine's reply, the
// level meters' scale and the 3D panner's map. Everything is in pixels of the
// picture it is asked for, with y growing downwards as on the screen.

// The engine's spectrum: bands spaced logarithmically between these
// frequencies, levels between these decibels ("sldS" names them in "r").
const SPECTRUM = { loHz: 20, hiHz: 20000, loDb: -96, hiDb: 0 };

const clamp = (value, lo, hi) => Math.min(hi, Math.max(lo, value));
const finite = (value) => typeof value === 'number' && Number.isFinite(value);

// x of a frequency on an axis `width` wide from loHz to hiHz; a frequency
// outside the axis sits at its end.
export function logFrequencyX(hz, loHz, hiHz, width) {
  if (!(hz > 0)) return 0;
  return clamp(width * (Math.log(hz / loHz) / Math.log(hiHz / loHz)), 0, width);
}

export function frequencyAtX(x, loHz, hiHz, width) {
  return loHz * (hiHz / loHz) ** (width > 0 ? x / width : 0);
}

// y of a level on an axis `height` tall from loDb (bottom) to hiDb (top); a
// level that is not known lies on the floor.
export function dbY(db, loDb, hiDb, height) {
  if (typeof db !== 'number' || Number.isNaN(db)) return height;
  return clamp(height * ((hiDb - db) / (hiDb - loDb)), 0, height);
}

// The centre frequency of band `index` of `count`, spaced logarithmically.
export function bandFrequency(index, count, loHz, hiHz) {
  return loHz * (hiHz / loHz) ** (count > 1 ? index / (count - 1) : 0);
}

// The range a reply is drawn in: its own "r" [loHz, hiHz, loDb, hiDb] when
// that makes an axis, else the engine's usual one.
export function spectrumRange(reply) {
  const r = reply && reply.r;
  if (Array.isArray(r) && r.length === 4 && r.every(finite) && r[0] > 0 && r[1] > r[0] && r[3] > r[2])
    return { loHz: r[0], hiHz: r[1], loDb: r[2], hiDb: r[3] };
  return { ...SPECTRUM };
}

// The curve of a spectrum reply in a picture `width` by `height`: one point
// [x, y] per band of "s", at the band's frequency and level.
export function spectrumPoints(reply, width, height) {
  const values = reply && Array.isArray(reply.s) ? reply.s : [];
  if (values.length < 2) return [];
  const { loHz, hiHz, loDb, hiDb } = spectrumRange(reply);
  return values.map((db, i) => [
    logFrequencyX(bandFrequency(i, values.length, loHz, hiHz), loHz, hiHz, width),
    dbY(db, loDb, hiDb, height),
  ]);
}

// An SVG polyline's "points", to a tenth of a pixel.
export function pointsAttribute(points) {
  const tenth = (v) => Math.round(v * 10) / 10;
  return points.map(([x, y]) => `${tenth(x)},${tenth(y)}`).join(' ');
}

// Grid lines of the frequency axis: 1, 2 and 5 of each decade within the range.
export function frequencyTicks(loHz, hiHz) {
  const ticks = [];
  for (let decade = 10 ** Math.floor(Math.log10(loHz)); decade <= hiHz; decade *= 10)
    for (const step of [1, 2, 5]) {
      const hz = step * decade;
      if (hz >= loHz && hz <= hiHz) ticks.push({ hz, label: hz >= 1000 ? `${hz / 1000}k` : String(hz) });
    }
  return ticks;
}

// Grid lines of the level axis: the multiples of `step` within the range, the highest first.
export function dbTicks(loDb, hiDb, step) {
  const ticks = [];
  for (let db = Math.floor(hiDb / step) * step; db >= loDb; db -= step) ticks.push(db === 0 ? 0 : db);
  return ticks;
}

// How full a level meter is: 0 at the floor (-60 dB), 1 at full scale.
export function meterFraction(db, floorDb = -60) {
  if (!finite(db)) return 0;
  return (clamp(db, floorDb, 0) - floorDb) / -floorDb;
}

// The 3D panner's map, seen from above with the head at the centre and its
// front at the top. Distances (0.2 to 10 m) spread logarithmically, so the
// usual one or two metres are not crowded into the head.
const FARTHEST = 10;
export function distanceRadius(distance, radius) {
  return radius * (Math.log1p(clamp(distance, 0, FARTHEST)) / Math.log1p(FARTHEST));
}

// Where a reading's source lies on the map of that radius, from the centre.
export function pannerPoint(reading, radius) {
  const azimuth = finite(reading && reading.azimuth) ? reading.azimuth : 0;
  const distance = finite(reading && reading.distance) ? reading.distance : 1.5;
  const r = distanceRadius(distance, radius);
  const a = (azimuth * Math.PI) / 180;
  return { x: r * Math.sin(a), y: -r * Math.cos(a) };
}

// y of an elevation on a gauge `height` tall: straight up at the top.
export function elevationY(elevation, height) {
  const e = finite(elevation) ? clamp(elevation, -90, 90) : 0;
  return (height * (90 - e)) / 180;
}
