import type { TabInfo } from './records';

export function StatusBar({ tab }: { tab: TabInfo }) {
  return (
    <div className="status-bar">
      <span className="status-bar-item">
        <span className={`status-dot status-dot--${tab.status}`} />
        {tab.status}
      </span>
      <span className="status-bar-sep" />
      <span className="status-bar-item">{tab.host}</span>
      <span className="status-bar-sep" />
      <span className="status-bar-item">{tab.username}</span>
    </div>
  );
}
