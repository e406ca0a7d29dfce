interface StartupNoticeBannerProps {
  text: string;
  onDismiss: () => void;
}

export function StartupNoticeBanner({ text, onDismiss }: StartupNoticeBannerProps) {
  return (
    <div className="startup-notice-banner" role="status">
      <span className="startup-notice-banner__text">{text}</span>
      <button
        type="button"
        className="startup-notice-banner__close"
        aria-label="Dismiss notice"
        title="Dismiss"
        onClick={onDismiss}
      >
        ×
      </button>
    </div>
  );
}
