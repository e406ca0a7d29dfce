import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import '../styles/index.css';
import { startCheck } from '../vault/vaultGate';
import { AppShell } from './AppShell';
import { loadFonts } from './fonts';

void loadFonts();

const root = document.getElementById('root')!;
// The start check goes out before React does its first work, and the first render waits for
// the answer: the first screen is drawn at once (the splash shows meanwhile), with no frame
// of a checking spinner before it. The check never rejects.
void startCheck().then((first) => {
  createRoot(root).render(
    <StrictMode>
      <AppShell initialVault={first} />
    </StrictMode>,
  );
});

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
