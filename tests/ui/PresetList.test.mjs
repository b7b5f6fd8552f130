// node --test tests/ui: the preset list's pure helpers (order, factory presets,
// the name and category a save writes, the factory archives).
import test from 'node:test';
import assert from 'node:assert/strict';
import { sortByShownName, isFactoryPreset, copyName, saveCategory, factoryArchives } from '../../ui/js/presetlist.js';

const factory = (id, name) => ({ id, name, category: 'Factory', source: 'factory' });
const user = (id, name, category = 'User') => ({ id, name, category, source: 'user' });

test('the list is in the order of the shown names, not of the ids', () => {
  const presets = [
    factory('Quillmoor_Factory__edge-of-breakup', 'Edge of Breakup'),
    factory('Quillmoor_Factory__eighties-lead', '80s Chorus Lead'),
    factory('Quillmoor_Factory__funk-clean', 'Funk Clean'),
    user('user-2', 'amp 10'),
    user('user-1', 'Amp 2'),
    user('user-4', ''),
    user('user-3', 'edge of breakup'),
  ];
  assert.deepEqual(sortByShownName(presets).map((p) => p.id), [
    // "(unnamed)" is what an empty name shows.
    'user-4',
    'Quillmoor_Factory__eighties-lead',
    'user-1', 'user-2',   // "2" before "10", letter case aside
    // Equal names as a player reads them keep the order of their ids.
    'Quillmoor_Factory__edge-of-breakup', 'user-3',
    'Quillmoor_Factory__funk-clean',
  ]);
  assert.equal(presets[0].id, 'Quillmoor_Factory__edge-of-breakup', 'the given list stays as it was');
});

test('a preset is the factory\'s when the list says so, or by its category while the list does not know it', () => {
  const list = [factory('K__lead', 'Lead'), user('user-1', 'Copy of Lead', 'Factory'), { id: 'S__x', name: 'X', source: 'session' }];
  const cases = [
    // id, the active preset, factory
    ['K__lead', { category: 'Lead' }, true],
    ['user-1', { category: 'Factory' }, false],   // a copy an older page saved with the factory's category
    ['S__x', { category: 'Factory' }, false],
    ['unlisted', { category: 'Factory' }, true],
    ['unlisted', { category: ' factory ' }, true],
    ['unlisted', { category: 'User' }, false],
    ['unlisted', null, false],
  ];
  for (const [id, preset, expected] of cases)
    assert.equal(isFactoryPreset(list, id, preset), expected, `${id} ${JSON.stringify(preset)}`);
});

test('a copy is named as typed or after its preset, and never takes the factory\'s category', () => {
  assert.equal(copyName('Punk Mine', 'Punk RAT'), 'Punk Mine');
  assert.equal(copyName('  Punk Mine ', 'Punk RAT'), 'Punk Mine');
  assert.equal(copyName('Punk RAT', 'Punk RAT'), 'Punk RAT (copy)');
  assert.equal(copyName('', 'Glass Clean'), 'Glass Clean (copy)');
  assert.equal(copyName('', ''), 'Preset (copy)');
  const categories = [['Leads', 'Leads'], [' Leads ', 'Leads'], ['Factory', 'User'], ['factory', 'User'], ['', 'User'],
    [undefined, 'User'], [null, 'User']];
  for (const [given, written] of categories) assert.equal(saveCategory(given), written, String(given));
});

test('factory archives are found by their presets, named from their files, and hold only factory presets', () => {
  const presets = [
    factory('Quillmoor_Factory__punk-rat', 'Punk RAT'),
    factory('Quillmoor_Factory__glass-clean', 'Glass Clean'),
    factory('My__Pack__lead', 'Lead'),                  // a key that holds "__" itself
    factory('Bare_Key__clean', 'Clean'),                // neither files nor folders name it
    factory('loose-file', 'Loose'),                     // a factory file of no archive
    user('Quillmoor_Factory__punk-rat-2', 'Punk Mine'), // not the factory's
  ];
  const resourceLibrary = {
    totalCount: 2,
    ir: [
      { id: 'Quillmoor_Factory__ir-1', metadata: { provider: 'factory-archives', factoryArchiveKey: 'Quillmoor_Factory',
                                                   archive: 'Quillmoor Factory.quillmoor.presets' } },
      { id: 'mine', metadata: { provider: 'user' } },
    ],
  };
  const folders = [{ id: 'mine', name: 'Mine', children: [{ id: 'factory-archive-folder::My__Pack::Leads', name: 'Leads' }] }];
  const archives = factoryArchives(presets, resourceLibrary, folders);
  assert.deepEqual(archives.map((a) => [a.key, a.title, a.fileName, a.presets.map((p) => p.name)]), [
    ['Bare_Key', 'Bare Key', '', ['Clean']],
    ['My__Pack', 'My  Pack', '', ['Lead']],
    ['Quillmoor_Factory', 'Quillmoor Factory', 'Quillmoor Factory.quillmoor.presets', ['Glass Clean', 'Punk RAT']],
  ]);
  assert.deepEqual(factoryArchives([user('a__b', 'B')], resourceLibrary, folders), []);
});
