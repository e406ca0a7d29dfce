// While Monaco's find widget is hidden its inputs and buttons stay in the DOM and would catch
// Tab presses; take them out of the tab order and give back their own indexes when it shows.
const FOCUSABLE = 'input, textarea, button, [tabindex]';
const SAVED = 'data-saved-tabindex';

function hide(widget: Element) {
  for (const element of widget.querySelectorAll<HTMLElement>(FOCUSABLE)) {
    if (element.hasAttribute(SAVED)) continue;
    element.setAttribute(SAVED, element.getAttribute('tabindex') ?? '');
    element.setAttribute('tabindex', '-1');
  }
}

function show(widget: Element) {
  for (const element of widget.querySelectorAll<HTMLElement>(`[${SAVED}]`)) {
    const saved = element.getAttribute(SAVED)!;
    element.removeAttribute(SAVED);
    if (saved === '') element.removeAttribute('tabindex');
    else element.setAttribute('tabindex', saved);
  }
}

function apply(root: Element) {
  for (const widget of root.querySelectorAll('.find-widget')) {
    if (widget.classList.contains('visible')) show(widget);
    else hide(widget);
  }
}

/** Watches the editor's host element; returns the function that stops watching. */
export function keepHiddenFindWidgetOutOfTabOrder(root: Element): () => void {
  apply(root);
  const observer = new MutationObserver(() => apply(root));
  observer.observe(root, { subtree: true, childList: true, attributes: true, attributeFilter: ['class'] });
  return () => observer.disconnect();
}
