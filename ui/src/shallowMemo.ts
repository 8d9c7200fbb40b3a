import { Component, h, type ComponentType, type FunctionComponent } from 'preact';

function shallowEqual(a: object, b: object): boolean {
  const ak = Object.keys(a) as (keyof typeof a)[];
  const bk = Object.keys(b);
  if (ak.length !== bk.length) return false;
  return ak.every((k) => Object.is(a[k], b[k as keyof typeof b]));
}

/**
 * Skips re-rendering while the props are shallowly equal. Used for pages so
 * that the root view's per-frame redraws (log streaming) leave them alone.
 * Written here rather than taken from preact/compat, whose option hooks
 * would change how form events behave.
 */
export function shallowMemo<P extends object>(inner: FunctionComponent<P>): ComponentType<P> {
  class Memo extends Component<P> {
    override shouldComponentUpdate(next: P): boolean {
      return !shallowEqual(this.props, next);
    }
    override render() {
      return h(inner, this.props);
    }
  }
  return Memo;
}
