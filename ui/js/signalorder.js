// Where a guitarist expects an added effect: dynamics and filters first, then
// drives, the amp, the cabinet, EQ, modulation and the time effects last. No
// DOM here: the chain view and its tests share it.

const CATEGORY_ORDER = {
  dynamics: 1, wah: 2, filter: 2, pitch: 2, synth: 2,
  drive: 3, amp: 4, cab: 5, eq: 6, modulation: 7, time: 8, delay: 8, reverb: 9,
};

// The place of a category in the signal order; null for one that may go
// anywhere (utilities such as a volume, a splitter or a tuner).
export function categoryRank(category) {
  return Object.prototype.hasOwnProperty.call(CATEGORY_ORDER, category) ? CATEGORY_ORDER[category] : null;
}

function itemRank(item, rankOf) {
  if (item.node) return rankOf(item.node);
  // A split ranks as the latest of the effects on its branches.
  let highest = null;
  for (const branch of item.branches || [])
    for (const inner of branch.items || []) {
      const r = itemRank(inner, rankOf);
      if (r !== null && (highest === null || r > highest)) highest = r;
    }
  return highest;
}

// The node after which an effect of this rank goes in a chain drawn as
// `items` (the top row from the input to the output: {node} or a split
// {splitter, branches, mixer}): just before the first effect that belongs
// later. Null means the end of the chain (nothing belongs later, or the
// effect's own rank is null). rankOf(node) gives a node's rank or null.
export function insertAfterFor(items, rank, rankOf) {
  if (rank === null) return null;
  let after = '__input__';
  for (const item of items) {
    const r = itemRank(item, rankOf);
    if (r !== null && r > rank) return after;
    const id = item.node ? item.node.id : item.mixer && item.mixer.id;
    if (id) after = id;
  }
  return null;
}

// The edge a node dragged onto another node's card moves onto: the one into
// the target (dropped on its left half) or out of it (its right half). Null
// when that would leave the dragged node where it is.
export function dropEdge(graph, draggedId, targetId, before) {
  if (!graph || draggedId === targetId) return null;
  const edges = graph.edges || [];
  const edge = before ? edges.find((e) => e.to === targetId) : edges.find((e) => e.from === targetId && !(e.fromPort > 0));
  if (!edge || edge.from === draggedId || edge.to === draggedId) return null;
  return { from: edge.from, to: edge.to, fromPort: edge.fromPort || 0, toPort: edge.toPort || 0 };
}
