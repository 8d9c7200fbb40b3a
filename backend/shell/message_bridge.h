#pragma once

#include <webkit2/webkit2.h>

#include "bridge/listener_registry.h"
#include "bridge/shell_operations.h"
#include "commands/command_context.h"
#include "commands/command_table.h"

namespace tarno {

// Receives the page's calls, checks that they come from the application's
// own page, and answers each with {"ok": bool, "v": value}, at once or, for a
// command that answers later, from the main loop when it does.
class MessageBridge {
 public:
  MessageBridge(CommandContext context, ListenerRegistry& listeners, WindowQueries& window)
      : context_(std::move(context)), listeners_(listeners), window_(window) {}

  // Registers the reply-capable message handler on `manager`; calls are only
  // accepted while `view` shows the application origin.
  void connect(WebKitUserContentManager* manager, WebKitWebView* view);

 private:
  // One call's reply, kept until the command answers.
  class PendingReply {
   public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context);
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply();
    void answer(const Reply& result);

   private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
  };

  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  void handle(const std::string& message, const ReplyFn& done);

  CommandContext context_;
  ListenerRegistry& listeners_;
  WindowQueries& window_;
  WebKitWebView* view_ = nullptr;  // not owned; outlives the handler
};

}  // namespace tarno
