import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import '../styles/index.css';
import { AppShell } from './AppShell';
import { loadFonts } from './fonts';

void loadFonts();

const root = document.getElementById('root')!;
createRoot(root).render(
  <StrictMode>
    <AppShell />
  </StrictMode>,
);

// The splash goes as soon as the first frame of the app is in the page.
function removeSplash() {
  document.getElementById('splash')?.remove();
}
if (root.childElementCount > 0) {
  removeSplash();
} else {
  const observer = new MutationObserver(() => {
    if (root.childElementCount > 0) {
      observer.disconnect();
      removeSplash();
    }
  });
  observer.observe(root, { childList: true });
}
