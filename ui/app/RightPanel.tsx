import { useEffect, useRef, useState } from 'react';
import type { ComponentType } from 'react';
import {
  AiChatPanelSlot,
  CrontabPanelSlot,
  ProcessPanelSlot,
  SavedCommandsPanelSlot,
  SftpPanelSlot,
} from './slots';
import { AiIcon, CommandsIcon, CronIcon, FilesIcon, HidePanelIcon, ProcessesIcon } from './toolIcons';
import { dispatchAppEvent, onTabEvent } from './windowEvents';
import type { AppEventDetails } from './windowEvents';

export type ToolId = 'files' | 'ai' | 'commands' | 'cron' | 'processes';

interface Tool {
  id: ToolId;
  label: string;
  tooltip: string;
  Icon: ComponentType;
  Panel: ComponentType<{ tabId: string }>;
}

export const TOOLS: readonly Tool[] = [
  { id: 'files', label: 'Files', tooltip: 'Files', Icon: FilesIcon, Panel: SftpPanelSlot },
  { id: 'ai', label: 'AI', tooltip: 'AI Assistant', Icon: AiIcon, Panel: AiChatPanelSlot },
  { id: 'commands', label: 'Commands', tooltip: 'Saved Commands', Icon: CommandsIcon, Panel: SavedCommandsPanelSlot },
  { id: 'cron', label: 'Cron', tooltip: 'Cron Jobs', Icon: CronIcon, Panel: CrontabPanelSlot },
  { id: 'processes', label: 'Processes', tooltip: 'Processes', Icon: ProcessesIcon, Panel: ProcessPanelSlot },
];

export function RightPanel({ tabId }: { tabId: string }) {
  const [selected, setSelected] = useState<ToolId>('files');
  const [visited, setVisited] = useState<ReadonlySet<ToolId>>(() => new Set<ToolId>(['files']));

  const visitedRef = useRef(visited);
  visitedRef.current = visited;
  // An explain request that mounts the AI tool arrives before the tool listens: it is held
  // here and sent again once the tool has mounted (its effects run before ours).
  const heldExplain = useRef<AppEventDetails['tarnowick:explain-with-ai'] | null>(null);
  const [handOff, setHandOff] = useState(0);

  const select = (tool: ToolId) => {
    setSelected(tool);
    setVisited((seen) => (seen.has(tool) ? seen : new Set(seen).add(tool)));
  };

  useEffect(
    () =>
      onTabEvent('tarnowick:explain-with-ai', tabId, (detail) => {
        if (!visitedRef.current.has('ai')) {
          heldExplain.current = { tabId: detail.tabId, selectedText: detail.selectedText };
          setHandOff((n) => n + 1);
        }
        select('ai');
      }),
    [tabId],
  );

  useEffect(() => {
    const held = heldExplain.current;
    heldExplain.current = null;
    if (held) dispatchAppEvent('tarnowick:explain-with-ai', held);
  }, [handOff]);

  return (
    <div className="right-panel">
      <div className="right-panel-tabs" role="tablist">
        {TOOLS.map(({ id, label, tooltip, Icon }) => (
          <button
            key={id}
            type="button"
            role="tab"
            aria-selected={id === selected}
            className={id === selected ? 'right-panel-tab right-panel-tab--active' : 'right-panel-tab'}
            title={tooltip}
            onClick={() => select(id)}
          >
            <Icon />
            <span className="right-panel-tab-label">{label}</span>
          </button>
        ))}
        <button
          type="button"
          className="panel-minimize-btn"
          title="Hide panel"
          aria-label="Collapse panel"
          onClick={() => dispatchAppEvent('tarnowick:toggle-right-panel')}
        >
          <HidePanelIcon />
        </button>
      </div>
      <div className="right-panel-content">
        {TOOLS
          .filter(({ id }) => visited.has(id))
          .map(({ id, Panel }) => (
            <div
              key={id}
              role="tabpanel"
              hidden={id !== selected}
              style={id === selected ? { display: 'flex', flexDirection: 'column', flex: 1, minHeight: 0 } : { display: 'none' }}
            >
              <Panel tabId={tabId} />
            </div>
          ))}
      </div>
    </div>
  );
}
