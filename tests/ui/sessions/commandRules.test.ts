import { describe, expect, it } from 'vitest';
import type { CommandCategory, SavedCommand } from '../../../ui/app/records';
import { COMMAND_LIBRARY } from '../../../ui/sessions/commandLibrary';
import {
  base64Utf8,
  groupCommands,
  libraryMatches,
  planLibraryAdd,
  presetKey,
  visibleCommands,
} from '../../../ui/sessions/commandRules';

const cmd = (id: string, extra: Partial<SavedCommand> = {}): SavedCommand => ({
  id,
  command: `cmd-${id}`,
  description: `desc-${id}`,
  session_id: null,
  category: null,
  sort_order: 0,
  ...extra,
});
const cat = (id: string, name: string, sort_order: number): CommandCategory => ({ id, name, sort_order });

describe('visibleCommands', () => {
  const commands = [
    cmd('g1', { sort_order: 2 }),
    cmd('mine', { session_id: 'me', sort_order: 1 }),
    cmd('other', { session_id: 'someone' }),
    cmd('g2', { sort_order: 1, command: 'systemctl restart NGINX' }),
  ];
  it.each([
    ['all', 'me', '', ['mine', 'g2', 'g1']],
    ['global', 'me', '', ['g2', 'g1']],
    ['session', 'me', '', ['mine']],
    ['all', null, '', ['g2', 'g1']],
    ['session', null, '', []],
    ['all', 'me', 'Nginx', ['g2']],
    ['all', 'me', 'DESC-G1', ['g1']],
    ['all', 'me', '   ', ['mine', 'g2', 'g1']],
  ] as const)('scope %s, session %s, search %j -> %j', (scope, sessionId, search, expected) => {
    expect(visibleCommands(commands, scope, sessionId, search).map((c) => c.id)).toEqual(expected);
  });
});

describe('groupCommands', () => {
  it('orders record groups by sort_order, then loose names alphabetically, Uncategorized last', () => {
    const categories = [cat('c1', 'Web', 2), cat('c2', 'Db', 1), cat('c3', 'Empty', 1)];
    const visible = [
      cmd('a', { category: 'zeta' }),
      cmd('b', { category: null }),
      cmd('c', { category: 'Web' }),
      cmd('d', { category: 'alpha' }),
      cmd('e', { category: '' }),
      cmd('f', { category: 'Db' }),
    ];
    const groups = groupCommands(visible, categories);
    expect(groups.map((g) => [g.name, g.commands.map((c) => c.id)])).toEqual([
      ['Db', ['f']],
      ['Empty', []],
      ['Web', ['c']],
      ['alpha', ['d']],
      ['zeta', ['a']],
      ['Uncategorized', ['b', 'e']],
    ]);
  });

  it('shows empty record groups and no Uncategorized group when nothing is uncategorized', () => {
    expect(groupCommands([], [cat('c', 'Ops', 0)]).map((g) => g.name)).toEqual(['Ops']);
  });
});

describe('base64Utf8', () => {
  it.each([
    ['ls -la', 'bHMgLWxh'],
    ['a', 'YQ=='],
    ['echo "größe"', 'ZWNobyAiZ3LDtsOfZSI='],
    ['line1\nline2', 'bGluZTEKbGluZTI='],
    ['', ''],
  ])('%j -> %s', (text, expected) => {
    expect(base64Utf8(text)).toBe(expected);
    expect(new TextDecoder().decode(Uint8Array.from(atob(expected), (c) => c.charCodeAt(0)))).toBe(text);
  });
});

describe('library', () => {
  const ids = () => {
    let n = 0;
    return () => `id${n++}`;
  };
  const logs = 'Logs & Monitoring';
  const security = 'Security & Users';

  it('adds both last -20 entries while none is saved, numbered after the saved ones', () => {
    const saved = [cmd('x'), cmd('y')];
    const plan = planLibraryAdd([presetKey(security, 7), presetKey(logs, 8)], saved, COMMAND_LIBRARY, ids());
    expect(plan).toEqual([
      { id: 'id0', command: 'last -20', description: 'Recent login history', session_id: null, category: security, sort_order: 2 },
      { id: 'id1', command: 'last -20', description: 'Last 20 logins', session_id: null, category: logs, sort_order: 3 },
    ]);
  });

  it('skips entries already saved, unknown keys and bad indexes without using up sort orders', () => {
    const saved = [cmd('x', { command: 'docker ps' })];
    const plan = planLibraryAdd(
      [presetKey('Docker', 0), 'Nope:1', presetKey('Docker', 99), 'garbage', presetKey('Docker', 1)],
      saved,
      COMMAND_LIBRARY,
      ids(),
    );
    expect(plan.map((r) => [r.command, r.sort_order])).toEqual([['docker ps -a', 1]]);
  });

  it('search keeps matching entries with their original index and hides empty categories', () => {
    const matches = libraryMatches('LAZY');
    expect(matches.map((m) => m.category.name)).toEqual(['NFS & Mounts']);
    expect(matches[0].entries.map((e) => e.key)).toEqual([presetKey('NFS & Mounts', 5)]);
    expect(libraryMatches('').length).toBe(19);
  });
});
