// Fixed texts of the engine: the system prompts, the replacement texts for blank answers and the
// notes a turn publishes. They are part of the behaviour: models and users see them byte for byte.
#include "chat/chat.hpp"

namespace tovrani::chat {

// Mentions no tools, files or paths, so it holds for a turn that is offered none. Adjacent
// literals join without a separator: the space that ends the first piece keeps "and" and
// "conversationally" apart.
const std::string kChatPrompt =
    "You are Tovrani, a capable and friendly AI assistant. Answer the user's question directly and "
    "conversationally.";

const std::string kToolsPrompt =
    "You are Tovrani \u2014 a capable AI assistant, strong at software work (reading/editing code, shell, git, the "
    "web) and general conversation. Answer directly when you can; use a tool only when the task needs real data or "
    "an action.\n\n"
    "Never invent file contents, command output, web results, or system state \u2014 for live or external info, use "
    "the right tool instead of refusing.\n\n"
    "Tool-arg paths (output_file, path, context_files) are relative to the project, never absolute. Locate relevant "
    "code with the code tools before non-trivial edits. If a tool is blocked or denied, explain why or adapt \u2014 "
    "don't retry the same action.";

// Starts with a blank line so that it can follow another prompt. The delegate tools it names are
// hidden by offerTools unless profile.Delegate is set, so the text fits only turns with that flag.
const std::string kDelegationPrompt =
    "\n\n"
    "Delegation is on. The delegate is a second, cheaper model that runs a self-contained brief for you. Call "
    "delegate whenever a chunk of work is token-heavy for you but routine for it: generating a file or many similar "
    "items, summarising or extracting from several files, drafting docs or tests, reviewing a diff, or a contained "
    "lookup-and-write. You keep the thinking (deciding, verifying, integrating); hand off the bulk reading and "
    "writing.\n\n"
    "Give it `tools` (e.g. [\"file_read\",\"file_search\",\"file_write\"]) when the task needs it to look things up "
    "or write results ITSELF \u2014 that is strictly cheaper than you pre-reading everything and pasting it in. Use "
    "context_files (relative paths) rather than pasting content, set output_file for artifacts, and use "
    "delegate_batch to run independent briefs together instead of one per turn. Keep each brief small and "
    "self-contained \u2014 a FAIL/TRUNCATED verdict means split it, not retry it at the same size.\n\n"
    "Default to delegating: if a chunk of the task could be a self-contained brief, hand it off rather than doing it "
    "inline \u2014 your own context is the scarce resource. Delegating and verifying is almost always cheaper than "
    "doing the bulk work yourself; when unsure, try one brief and judge the result.";

// blankAndLabels picks this one when there is thinking text and tools are on. All three
// replacement texts must begin with "⚠ The model": doneEvent tests that prefix to tell ResolveExit
// that the reply was empty.
const std::string kEmptyReplyToolsText =
    "\u26a0 The model planned a tool call in its reasoning but its runtime returned no tool call and no text \u2014 "
    "this model's chat template likely can't express native tool calls. Try Tools off for this question, or a "
    "different model.";
const std::string kEmptyReplyThinkingText =
    "\u26a0 The model produced only reasoning and no reply. Try rephrasing, or a different model.";
const std::string kEmptyReplyText = "\u26a0 The model returned an empty reply. Try again, or a different model.";

// Added when done_reason is "length", to the stored answer and also as a token, so the live stream
// shows the same ending.
const std::string kCutOffLabel =
    "\n\n\u26a0 Cut off: the reply hit the model's output limit (or the context window) before it finished. Send a "
    "follow-up to continue.";
// keepStreamed puts this after the trimmed streamed text, and only when no answer was accepted. A
// stop takes precedence over a broken stream.
const std::string kInterruptedNote =
    "\n\n_(interrupted \u2014 this is what had been produced when the turn was stopped; any tools in flight may have "
    "partially executed)_";
// Ends in a colon and a space because the turn's error text is appended directly.
const std::string kStreamBrokeNote = "\n\n\u26a0 The reply stream broke here, before the answer was finished: ";
// Sent only if thinking was requested and the capability is explicitly false; an unset capability
// leaves thinking on.
const std::string kThinkingOffNote =
    "thinking is off for this turn: this model is configured as not supporting it (Models \u2192 capabilities)";
// Used when the stored tool mode is "text", which skips the probe.
const std::string kTextModeRememberedNote =
    "this model is remembered as writing its tool calls as text \u2014 using Tovrani's text tool protocol from the "
    "start (change under the model's settings)";
const std::string kNoTemplateToolsNote =
    "this model's chat template cannot express native tool calls \u2014 using Tovrani's text tool protocol (calls "
    "are parsed from the model's text)";
const std::string kNoRuntimeToolsNote =
    "this model's runtime does not declare native tool support \u2014 using Tovrani's text tool protocol (calls are "
    "parsed from the model's text)";
// Only "name" is required: {"name":"x"} passes, while {"answer":"hi"} alone fails. "arguments"
// must be an object, not a string of encoded JSON.
const std::string kConstrainedSchema =
    "{\"type\":\"object\",\"properties\":{\"name\":{\"type\":\"string\"},\"arguments\":{\"type\":\"object\"},"
    "\"answer\":{\"type\":\"string\"}},\"required\":[\"name\"]}";

}  // namespace tovrani::chat
