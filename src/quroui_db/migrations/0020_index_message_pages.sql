-- A message page is read in (created_at, id) order from an offset. This
-- index holds both keys of the order and the type that the page leaves
-- out, so the rows before the offset are passed over in the index alone
-- and only the page's own rows are read from the table; with the id in it
-- no rows of one time are sorted either. It begins with the columns of
-- idx_messages_conv_created, which it replaces for every lookup by
-- conversation (in either order, and the cascade from `conversations`).
CREATE INDEX IF NOT EXISTS idx_messages_conv_order ON messages(conversation_id, created_at, id, type);
DROP INDEX IF EXISTS idx_messages_conv_created;
