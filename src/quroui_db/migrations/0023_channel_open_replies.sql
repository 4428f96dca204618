-- Each chat reply whose end has not reached the chat yet: the message it
-- is shown in, so that a reply a kill of the server cut short gets the
-- note a stop writes into it when the server starts again. A row goes as
-- soon as the reply's last version is delivered.
CREATE TABLE IF NOT EXISTS channel_open_replies (
    plugin_id TEXT NOT NULL,
    chat_id TEXT NOT NULL,
    message_id TEXT NOT NULL,
    opened_at INTEGER NOT NULL,
    PRIMARY KEY (plugin_id, chat_id, message_id)
);
