-- The number of each conversation's listed messages (every type but the
-- two that are really artifacts), kept by triggers in the transaction that
-- writes the rows, so that a message page reads its total without visiting
-- every message of the conversation.

CREATE TABLE IF NOT EXISTS conversation_message_counts (
    conversation_id TEXT PRIMARY KEY NOT NULL,
    listed INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;

INSERT OR REPLACE INTO conversation_message_counts (conversation_id, listed)
SELECT conversation_id, COUNT(*) FROM messages
WHERE type NOT IN ('cron_trigger', 'skill_suggest')
GROUP BY conversation_id;

CREATE TRIGGER IF NOT EXISTS messages_listed_insert AFTER INSERT ON messages
WHEN NEW.type NOT IN ('cron_trigger', 'skill_suggest')
BEGIN
    INSERT INTO conversation_message_counts (conversation_id, listed)
    VALUES (NEW.conversation_id, 1)
    ON CONFLICT (conversation_id) DO UPDATE SET listed = listed + 1;
END;

CREATE TRIGGER IF NOT EXISTS messages_listed_delete AFTER DELETE ON messages
WHEN OLD.type NOT IN ('cron_trigger', 'skill_suggest')
BEGIN
    UPDATE conversation_message_counts SET listed = listed - 1
    WHERE conversation_id = OLD.conversation_id;
END;

CREATE TRIGGER IF NOT EXISTS messages_listed_update AFTER UPDATE OF type, conversation_id ON messages
WHEN OLD.conversation_id IS NOT NEW.conversation_id
  OR (OLD.type NOT IN ('cron_trigger', 'skill_suggest'))
     IS NOT (NEW.type NOT IN ('cron_trigger', 'skill_suggest'))
BEGIN
    UPDATE conversation_message_counts SET listed = listed - 1
    WHERE conversation_id = OLD.conversation_id
      AND OLD.type NOT IN ('cron_trigger', 'skill_suggest');
    INSERT INTO conversation_message_counts (conversation_id, listed)
    SELECT NEW.conversation_id, 1 WHERE NEW.type NOT IN ('cron_trigger', 'skill_suggest')
    ON CONFLICT (conversation_id) DO UPDATE SET listed = listed + 1;
END;

CREATE TRIGGER IF NOT EXISTS conversations_listed_delete AFTER DELETE ON conversations
BEGIN
    DELETE FROM conversation_message_counts WHERE conversation_id = OLD.id;
END;
