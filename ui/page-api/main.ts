// Entry of the injected script: WebKit has set up window.webkit by now.
import { MESSAGE_HANDLER, installPageApi, type ScriptPort } from './pageApi';

interface WebKitWindow {
  webkit: { messageHandlers: Record<string, ScriptPort> };
}

installPageApi(window, (window as typeof window & WebKitWindow).webkit.messageHandlers[MESSAGE_HANDLER]!);
