import { afterEach, describe, expect, it } from 'vitest';
import { keepHiddenFindWidgetOutOfTabOrder } from '../../../ui/sftp/editor/findWidgetTabOrder';

// The markup Monaco gives its find widget: inputs and buttons, some with their own index.
function findWidget() {
  const root = document.body.appendChild(document.createElement('div'));
  root.innerHTML =
    '<div class="find-widget"><textarea></textarea><div class="button" tabindex="0"></div><button tabindex="3"></button></div>';
  return { root, widget: root.querySelector('.find-widget')! };
}

const indexes = (widget: Element) =>
  [...widget.querySelectorAll('textarea, .button, button')].map((element) => element.getAttribute('tabindex'));
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

afterEach(() => {
  document.body.innerHTML = '';
});

describe('find widget tab order', () => {
  it('takes a hidden widget out of the tab order and gives back its own indexes when shown', async () => {
    const { root, widget } = findWidget();
    const stop = keepHiddenFindWidgetOutOfTabOrder(root);
    expect(indexes(widget)).toEqual(['-1', '-1', '-1']);
    widget.classList.add('visible');
    await settle();
    expect(indexes(widget)).toEqual([null, '0', '3']);
    widget.classList.remove('visible');
    await settle();
    expect(indexes(widget)).toEqual(['-1', '-1', '-1']);
    stop();
  });

  it('also handles a widget Monaco adds later', async () => {
    const root = document.body.appendChild(document.createElement('div'));
    const stop = keepHiddenFindWidgetOutOfTabOrder(root);
    root.innerHTML = '<div class="find-widget"><textarea></textarea></div>';
    await settle();
    expect(root.querySelector('textarea')!.getAttribute('tabindex')).toBe('-1');
    stop();
  });
});
