-- What a chat user sent while the agent was still answering, after the
-- chat was told it was taken: kept until the agent has it. Rows belong to
-- the chat (the authorized user's row id and the platform's chat id, the
-- key of a session), not to a session, so that a new session, sessions
-- cleared by a settings sync, or a restart carry them on. No foreign key:
-- when the user is revoked meanwhile, the chat must still be told what
-- was not passed on.
CREATE TABLE IF NOT EXISTS assistant_waiting_messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    platform TEXT NOT NULL,
    user_id TEXT NOT NULL,
    chat_id TEXT NOT NULL,
    text TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_assistant_waiting_messages_chat
    ON assistant_waiting_messages(user_id, chat_id, id);
