// node --test tests/ui: the page's modules import one another without a
// circle. In a circle the module loaded second runs before the first has
// defined its exports, so which of them works depends on the load order.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const pageDir = path.join(path.dirname(fileURLToPath(import.meta.url)), '../../ui/js');

// The modules of the page that a module names in its static imports and
// re-exports ("import ... from './x.js'", "export ... from './x.js'").
function importsOf(text) {
  const names = [];
  for (const match of text.matchAll(/^\s*(?:import|export)\b[^;]*?\bfrom\s*['"]\.\/([^'"]+)['"]/gms)) names.push(match[1]);
  for (const match of text.matchAll(/^\s*import\s*['"]\.\/([^'"]+)['"]/gm)) names.push(match[1]);
  return names;
}

function moduleGraph() {
  const graph = new Map();
  for (const name of fs.readdirSync(pageDir).filter((f) => f.endsWith('.js')).sort())
    graph.set(name, importsOf(fs.readFileSync(path.join(pageDir, name), 'utf8')));
  return graph;
}

function circles(graph) {
  const found = [];
  const state = new Map();  // name -> 'open' while on the path, 'done' after
  const pathNow = [];
  const visit = (name) => {
    state.set(name, 'open');
    pathNow.push(name);
    for (const next of graph.get(name) || []) {
      if (state.get(next) === 'open') found.push([...pathNow.slice(pathNow.indexOf(next)), next].join(' -> '));
      else if (!state.has(next)) visit(next);
    }
    pathNow.pop();
    state.set(name, 'done');
  };
  for (const name of graph.keys()) if (!state.has(name)) visit(name);
  return found;
}

test('the reader of imports finds static imports and re-exports, and a circle among them', () => {
  const text = [
    "import { a, b } from './one.js';",
    "import {\n  c,\n} from './two.js';",
    "export { d } from './three.js';",
    "import './four.js';",
    "const later = import('./dynamic.js');",
  ].join('\n');
  assert.deepEqual(importsOf(text), ['one.js', 'two.js', 'three.js', 'four.js']);
  const graph = new Map([['a.js', ['b.js']], ['b.js', ['c.js']], ['c.js', ['a.js']], ['d.js', ['a.js']]]);
  assert.deepEqual(circles(graph), ['a.js -> b.js -> c.js -> a.js']);
});

test('no module of the page imports itself through others', () => {
  const graph = moduleGraph();
  assert.ok(graph.has('main.js') && graph.get('main.js').length > 5, 'the page\'s modules were read');
  assert.deepEqual(circles(graph), []);
});
