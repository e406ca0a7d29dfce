import { useEffect, useState, type ReactNode } from 'react';
import * as api from '../app/backendApi';
import type { SystemMetrics } from '../app/backendTypes';
import { errorText } from './errorText';
import { fixed, formatUptime, metricColor } from './processFormat';

// The next poll starts this long after the answer to the last one, so a slow server lowers
// the rate instead of piling up calls.
const POLL_GAP_MS = 3000;

function Cell({ label, title, color, children }: { label: string; title: string; color?: string; children: ReactNode }) {
  return (
    <div className="monitor-cell" title={title}>
      <span className="monitor-label">{label}</span>
      <span className="monitor-value" style={color ? { color } : undefined}>
        {children}
      </span>
    </div>
  );
}

const Separator = () => <span className="monitor-separator" aria-hidden="true" />;

export function MonitorStrip({ tabId }: { tabId: string }) {
  const [metrics, setMetrics] = useState<SystemMetrics | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let active = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = async () => {
      try {
        const next = await api.monitorCollect(tabId);
        if (!active) return;
        setMetrics(next);
        setError(null);
      } catch (e) {
        if (!active) return;
        setError(errorText(e));
      }
      timer = setTimeout(() => void poll(), POLL_GAP_MS);
    };
    void poll();
    return () => {
      active = false;
      clearTimeout(timer);
    };
  }, [tabId]);

  if (metrics === null) {
    if (error === null) return null;
    return (
      <div className="monitor-strip">
        <Cell label="MON" title={error} color="var(--color-error)">
          —
        </Cell>
      </div>
    );
  }

  const m = metrics;
  const [load1, load5, load15] = m.load_average;
  const uptime = formatUptime(m.uptime_seconds);
  return (
    <div
      className={error === null ? 'monitor-strip' : 'monitor-strip monitor-strip--stale'}
      title={error === null ? undefined : `Metrics may be stale — last poll failed: ${error}`}
    >
      <Cell
        label="CPU"
        title={`CPU: ${fixed(m.cpu_percent, 1)}%\nLoad: ${fixed(load1, 2)} / ${fixed(load5, 2)} / ${fixed(load15, 2)}`}
        color={metricColor(m.cpu_percent ?? 0)}
      >
        {fixed(m.cpu_percent, 0)}%
      </Cell>
      <Separator />
      <Cell
        label="RAM"
        title={`Memory: ${m.memory_used_mb.toLocaleString()} / ${m.memory_total_mb.toLocaleString()} MB (${fixed(m.memory_percent, 1)}%)`}
        color={metricColor(m.memory_percent ?? 0)}
      >
        {fixed(m.memory_percent, 0)}%
      </Cell>
      <Separator />
      {m.disk_partitions
        .filter((disk) => disk.filesystem.startsWith('/dev/'))
        .map((disk, i) => (
          <Cell
            key={`${i}:${disk.mount_point}`}
            label={disk.mount_point}
            title={`${disk.mount_point}\n${fixed(disk.used_gb, 1)} / ${fixed(disk.total_gb, 1)} GB used\n${disk.filesystem}`}
            color={metricColor(disk.used_percent ?? 0)}
          >
            {fixed(disk.used_percent, 0)}%
          </Cell>
        ))}
      <Separator />
      <Cell
        label="UP"
        title={`Uptime: ${uptime}\nHostname: ${m.hostname}\nKernel: ${m.kernel}\nProcesses: ${m.process_count}`}
      >
        {uptime}
      </Cell>
    </div>
  );
}
