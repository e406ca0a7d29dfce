import type { PanelResize, PanelSide } from './usePanelResize';

interface ResizeHandleProps {
  panel: PanelResize;
  side: PanelSide;
  expandTitle: string;
  resizeTitle: string;
  showTitle: string;
  hideTitle: string;
}

export function ResizeHandle({ panel, side, expandTitle, resizeTitle, showTitle, hideTitle }: ResizeHandleProps) {
  const { collapsed } = panel;
  // the glyph points the way the click moves the panel
  const glyph = (side === 'left') === collapsed ? '»' : '«';
  const button = (
    <button
      type="button"
      className="panel-collapse-btn"
      title={collapsed ? showTitle : hideTitle}
      aria-label={collapsed ? showTitle : hideTitle}
      aria-expanded={!collapsed}
      onMouseDown={(event) => event.stopPropagation()}
      onDoubleClick={(event) => event.stopPropagation()}
      onClick={(event) => {
        event.stopPropagation();
        panel.toggleCollapse();
      }}
    >
      {glyph}
    </button>
  );

  if (collapsed) {
    return (
      <div className="resize-handle resize-handle--collapsed" title={expandTitle} onClick={panel.toggleCollapse}>
        {button}
      </div>
    );
  }
  return (
    <div
      className="resize-handle"
      title={resizeTitle}
      onMouseDown={panel.onMouseDown}
      onDoubleClick={panel.onDoubleClick}
    >
      {button}
    </div>
  );
}
