// Fire-and-forget copy: the page neither waits for the write nor reports failures.
export function copyText(text: string): void {
  const clipboard = typeof navigator !== 'undefined' ? navigator.clipboard : undefined;
  if (clipboard && typeof clipboard.writeText === 'function') {
    try {
      Promise.resolve(clipboard.writeText(text)).catch(() => undefined);
    } catch {
      // ignored like a rejected write
    }
    return;
  }
  copyWithTextarea(text);
}

// For web views without the async clipboard API.
function copyWithTextarea(text: string): void {
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  // The body forbids selection; the helper must still be selectable.
  area.style.cssText = 'position:fixed;top:0;left:-9999px;opacity:0;user-select:text;-webkit-user-select:text';
  document.body.appendChild(area);
  try {
    area.select();
    document.execCommand('copy');
  } catch {
    // ignored like a rejected write
  } finally {
    area.remove();
  }
}
