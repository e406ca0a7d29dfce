import { describe, expect, it } from 'vitest';
import { COMMAND_LIBRARY } from '../../../ui/sessions/commandLibrary';
import { presetKey } from '../../../ui/sessions/commandRules';

describe('command library', () => {
  const expected: [string, number][] = [
    ['File & Directory', 11],
    ['Disk & Storage', 5],
    ['System Information', 9],
    ['Process Management', 7],
    ['Network', 13],
    ['Logs & Monitoring', 10],
    ['Service Management (systemd)', 8],
    ['Package Management', 7],
    ['Docker', 11],
    ['Grep & Search', 15],
    ['Text Processing', 11],
    ['File Transfer', 5],
    ['Compression', 9],
    ['Permissions & Ownership', 5],
    ['Security & Users', 10],
    ['Kubernetes', 36],
    ['NFS & Mounts', 16],
    ['Cron & Scheduling', 3],
    ['Miscellaneous', 10],
  ];

  it('has the 19 categories in library order', () => {
    expect(COMMAND_LIBRARY.map((c) => c.name)).toEqual(expected.map(([name]) => name));
  });

  it.each(expected)('%s holds %i entries', (name, count) => {
    expect(COMMAND_LIBRARY.find((c) => c.name === name)?.entries).toHaveLength(count);
  });

  it('holds 201 entries with unique keys, each with a command and a description', () => {
    const entries = COMMAND_LIBRARY.flatMap((c) => c.entries.map((e, i) => ({ ...e, key: presetKey(c.name, i) })));
    expect(entries).toHaveLength(201);
    expect(new Set(entries.map((e) => e.key)).size).toBe(201);
    for (const e of entries) {
      expect(e.command.trim()).not.toBe('');
      expect(e.description.trim()).not.toBe('');
    }
  });

  it.each([
    ['File & Directory', 9, 'du -sh * | sort -rh | head -20', 'Top 20 largest directories'],
    ['Process Management', 0, 'ps aux --sort=-%cpu | head -20', 'Top 20 CPU-consuming processes'],
    ['Process Management', 6, 'nohup <command> &', 'Run command immune to hangups'],
    ['Logs & Monitoring', 3, 'journalctl -xe', 'Recent systemd journal (errors)'],
    ['Logs & Monitoring', 8, 'last -20', 'Last 20 logins'],
    ['Docker', 7, 'docker system prune -f', 'Clean unused resources'],
    ['Grep & Search', 14, "grep -rl '<old>' . | xargs sed -i 's/<old>/<new>/g'", 'Find and replace across files'],
    ['Text Processing', 0, "awk '{print $1, $NF}' <file>", undefined],
    ['Text Processing', 10, "tr '[:upper:]' '[:lower:]' < <file>", undefined],
    ['Security & Users', 7, 'last -20', 'Recent login history'],
    ['Kubernetes', 24, 'kubectl delete pod <pod> -n <namespace>', 'Delete a pod (will restart)'],
    ['Kubernetes', 30, 'kubectl port-forward <pod> -n <namespace> 8080:80', 'Forward local 8080 to pod 80'],
    ['NFS & Mounts', 5, 'umount -l /mnt/<dir>', 'Lazy unmount (detach now)'],
    ['Miscellaneous', 9, 'nohup <command> > output.log 2>&1 &', undefined],
  ])('%s #%i is %j', (category, index, command, description) => {
    const entry = COMMAND_LIBRARY.find((c) => c.name === category)!.entries[index];
    expect(entry.command).toBe(command);
    if (description !== undefined) expect(entry.description).toBe(description);
  });
});
