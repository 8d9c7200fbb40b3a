// Keyboard focus must never end up nowhere. WebKit drops the focus of a
// control that goes away (a view swapped, a revoked key's row) or that is
// disabled while its action runs; the focus then goes to the content area, and
// a disabled control gets it back once enabled again, unless the user has
// moved on meanwhile.

function isDisabled(el: Element): boolean {
  return (el as HTMLButtonElement).disabled === true;
}

function focusLost(): boolean {
  return document.activeElement === null || document.activeElement === document.body;
}

/** The focusout handler of the content area `main`. */
export function keepFocusIn(e: FocusEvent): void {
  const main = e.currentTarget as HTMLElement;
  const left = e.target as HTMLElement;
  if (e.relatedTarget !== null || left === main) return;
  const disabledAtBlur = isDisabled(left);
  requestAnimationFrame(() => {
    if (!focusLost() || !main.isConnected) return;
    if (left.isConnected && !disabledAtBlur) return; // the user clicked somewhere without a control
    if (left.isConnected && !isDisabled(left)) {
      left.focus({ preventScroll: true }); // its action ended before this frame
      return;
    }
    main.focus({ preventScroll: true });
    if (!left.isConnected) return;
    const watch = new MutationObserver(() => {
      if (isDisabled(left) && left.isConnected) return;
      stop();
      if (document.activeElement === main && left.isConnected) left.focus({ preventScroll: true });
    });
    const stop = () => {
      watch.disconnect();
      main.removeEventListener('blur', stop);
    };
    watch.observe(left, { attributes: true, attributeFilter: ['disabled'] });
    main.addEventListener('blur', stop);
  });
}
