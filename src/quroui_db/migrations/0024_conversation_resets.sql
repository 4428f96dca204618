-- The history a reset cleared, until its rows are gone.
--
-- A reset hides every message and artifact the conversation had in one
-- short write: it notes here the largest row number of each table among
-- them, and every reader of the conversation's rows leaves out the rows at
-- or below it. The rows themselves go afterwards, a batch per write, as a
-- deleted conversation's do. A new row always takes a larger row number
-- than the largest in its table, and the row at the noted number is the
-- last to go (in the write that drops the note), so no row written after
-- the reset is ever taken for a cleared one.
CREATE TABLE IF NOT EXISTS conversation_resets (
    conversation_id TEXT PRIMARY KEY NOT NULL,
    message_rowid INTEGER NOT NULL,
    artifact_rowid INTEGER NOT NULL
) WITHOUT ROWID;

-- A cleared row no longer counts and has no anchors after it (the reset
-- zeroed the count and dropped the anchors), so its removal moves neither.
DROP TRIGGER IF EXISTS messages_listed_delete;
CREATE TRIGGER IF NOT EXISTS messages_listed_delete AFTER DELETE ON messages
WHEN OLD.type NOT IN ('cron_trigger', 'skill_suggest')
  AND OLD.rowid > ifnull((SELECT message_rowid FROM conversation_resets
                          WHERE conversation_id = OLD.conversation_id), 0)
BEGIN
    UPDATE conversation_message_counts SET listed = listed - 1
    WHERE conversation_id = OLD.conversation_id;
END;

DROP TRIGGER IF EXISTS message_page_anchors_delete;
CREATE TRIGGER IF NOT EXISTS message_page_anchors_delete AFTER DELETE ON messages
WHEN OLD.type NOT IN ('cron_trigger', 'skill_suggest')
  AND OLD.rowid > ifnull((SELECT message_rowid FROM conversation_resets
                          WHERE conversation_id = OLD.conversation_id), 0)
BEGIN
    UPDATE message_page_anchors SET ordinal = ordinal - 1
    WHERE conversation_id = OLD.conversation_id
      AND (created_at, id) > (OLD.created_at, OLD.id);
END;

-- The newest listed row that becomes an anchor is one the reset left.
DROP TRIGGER IF EXISTS messages_listed_insert;
CREATE TRIGGER IF NOT EXISTS messages_listed_insert AFTER INSERT ON messages
WHEN NEW.type NOT IN ('cron_trigger', 'skill_suggest')
BEGIN
    INSERT INTO conversation_message_counts (conversation_id, listed)
    VALUES (NEW.conversation_id, 1)
    ON CONFLICT (conversation_id) DO UPDATE SET listed = listed + 1;
    UPDATE message_page_anchors SET ordinal = ordinal + 1
    WHERE conversation_id = NEW.conversation_id
      AND (created_at, id) > (NEW.created_at, NEW.id);
    INSERT OR REPLACE INTO message_page_anchors (conversation_id, created_at, id, ordinal)
    SELECT last.conversation_id, last.created_at, last.id, counts.listed - 1
    FROM conversation_message_counts counts,
         (SELECT conversation_id, created_at, id FROM messages
          WHERE conversation_id = NEW.conversation_id
            AND type NOT IN ('cron_trigger', 'skill_suggest')
            AND rowid > ifnull((SELECT message_rowid FROM conversation_resets
                                WHERE conversation_id = NEW.conversation_id), 0)
          ORDER BY created_at DESC, id DESC LIMIT 1) last
    WHERE counts.conversation_id = NEW.conversation_id AND counts.listed % 128 = 0;
END;

-- A deleted conversation's rows all go, cleared or not.
CREATE TRIGGER IF NOT EXISTS conversation_resets_conversation_delete
AFTER DELETE ON conversations
BEGIN
    DELETE FROM conversation_resets WHERE conversation_id = OLD.id;
END;
