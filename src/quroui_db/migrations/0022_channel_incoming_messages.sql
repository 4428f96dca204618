-- Every message a chat plugin takes, stored before anything else happens to
-- it, so that a stop or a kill at any moment leaves it to be handled after
-- the restart. `body` is the message as the plugin handed it over; once it
-- is handled (answered, or stored for the chat's next turn) `handled_at` is
-- set and the body cleared. A handled row is kept for a week under the
-- platform's own id of the message (`delivery_key`, NULL when it has
-- none), so that a platform which delivers it again (an update Telegram
-- was not told was read before the kill) finds it already taken.
CREATE TABLE IF NOT EXISTS assistant_incoming_messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    platform TEXT NOT NULL,
    chat_id TEXT NOT NULL,
    delivery_key TEXT,
    body TEXT,
    received_at INTEGER NOT NULL,
    handled_at INTEGER
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_assistant_incoming_messages_delivery
    ON assistant_incoming_messages(platform, chat_id, delivery_key)
    WHERE delivery_key IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_assistant_incoming_messages_pending
    ON assistant_incoming_messages(id) WHERE handled_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_assistant_incoming_messages_handled
    ON assistant_incoming_messages(handled_at) WHERE handled_at IS NOT NULL;
