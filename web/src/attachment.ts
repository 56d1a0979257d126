// The address of an attachment the engine stores: besides web addresses, the only link or image
// source a message may carry. Pure: the Markdown rules and the transcript both check it.
export const ATTACHMENT_RE = /^\/engine\/api\/attachments\/att_[0-9a-f]{24}$/;
