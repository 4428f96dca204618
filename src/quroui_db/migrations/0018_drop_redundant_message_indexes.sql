-- Every message row is written into each index of `messages`, and a turn
-- writes several rows. These three only repeat the leading columns of
-- another: idx_messages_conv_created serves every lookup by conversation
-- (in either order, and the cascade from `conversations`), and
-- idx_messages_type_created every lookup by type.
DROP INDEX IF EXISTS idx_messages_conversation_id;
DROP INDEX IF EXISTS idx_messages_conv_created_desc;
DROP INDEX IF EXISTS idx_messages_type;
