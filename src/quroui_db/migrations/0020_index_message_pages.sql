-- A message page is read in (created_at, id) order from an offset.
--
-- This index holds both keys of the order and the type that the page
-- leaves out, so rows passed over on the way to the offset are read from
-- the index alone, and with the id in it no rows of one time are sorted.
-- It begins with the columns of idx_messages_conv_created, which it
-- replaces for every lookup by conversation (in either order, and the
-- cascade from `conversations`).
CREATE INDEX IF NOT EXISTS idx_messages_conv_order ON messages(conversation_id, created_at, id, type);
DROP INDEX IF EXISTS idx_messages_conv_created;

-- Even through the index, an offset deep in a long history passes over
-- every row before it. An anchor is a key of the order with its ordinal:
-- the number of the conversation's listed messages (every type but the two
-- that are really artifacts) that come before the key. A page seeks the
-- nearest anchor at or before its offset and passes over only the rows
-- from there. The ordinal counts rows, not anchors, so it stays exact when
-- the anchor's own row is gone; every write that adds, removes, retypes,
-- moves or re-times a listed row moves the ordinals of the anchors after
-- it, in the same transaction. Each time the count of listed rows reaches
-- a multiple of 128, the newest of them becomes an anchor: its ordinal is
-- the count less one, whatever the order the rows came in.
CREATE TABLE IF NOT EXISTS message_page_anchors (
    conversation_id TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    id TEXT NOT NULL,
    ordinal INTEGER NOT NULL,
    PRIMARY KEY (conversation_id, created_at, id)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_message_page_anchors_ordinal
    ON message_page_anchors(conversation_id, ordinal);

INSERT OR REPLACE INTO message_page_anchors (conversation_id, created_at, id, ordinal)
SELECT conversation_id, created_at, id, n - 1 FROM (
    SELECT conversation_id, created_at, id,
           ROW_NUMBER() OVER (PARTITION BY conversation_id ORDER BY created_at, id) AS n
    FROM messages WHERE type NOT IN ('cron_trigger', 'skill_suggest'))
WHERE n % 128 = 0;

-- The insert trigger of the counts also sets the anchors, so that it reads
-- the count that includes the new row.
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
          ORDER BY created_at DESC, id DESC LIMIT 1) last
    WHERE counts.conversation_id = NEW.conversation_id AND counts.listed % 128 = 0;
END;

CREATE TRIGGER IF NOT EXISTS message_page_anchors_delete AFTER DELETE ON messages
WHEN OLD.type NOT IN ('cron_trigger', 'skill_suggest')
BEGIN
    UPDATE message_page_anchors SET ordinal = ordinal - 1
    WHERE conversation_id = OLD.conversation_id
      AND (created_at, id) > (OLD.created_at, OLD.id);
END;

-- A changed row leaves its place as a delete would and takes its new one
-- as an insert would.
CREATE TRIGGER IF NOT EXISTS message_page_anchors_update
AFTER UPDATE OF type, conversation_id, created_at, id ON messages
WHEN OLD.conversation_id IS NOT NEW.conversation_id OR OLD.type IS NOT NEW.type
  OR OLD.created_at IS NOT NEW.created_at OR OLD.id IS NOT NEW.id
BEGIN
    UPDATE message_page_anchors SET ordinal = ordinal - 1
    WHERE conversation_id = OLD.conversation_id
      AND OLD.type NOT IN ('cron_trigger', 'skill_suggest')
      AND (created_at, id) > (OLD.created_at, OLD.id);
    UPDATE message_page_anchors SET ordinal = ordinal + 1
    WHERE conversation_id = NEW.conversation_id
      AND NEW.type NOT IN ('cron_trigger', 'skill_suggest')
      AND (created_at, id) > (NEW.created_at, NEW.id);
END;

-- Before the delete: its cascade to the messages runs before any AFTER
-- trigger, and each cascaded row would move every anchor after it.
CREATE TRIGGER IF NOT EXISTS message_page_anchors_conversation_delete
BEFORE DELETE ON conversations
BEGIN
    DELETE FROM message_page_anchors WHERE conversation_id = OLD.id;
END;
