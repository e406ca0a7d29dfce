// Imported first by tests that load the widget: xterm touches these while its modules load.
import { stubBrowserForXterm } from './fakeBridge';

stubBrowserForXterm();
