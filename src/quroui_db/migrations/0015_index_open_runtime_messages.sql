-- The start-up closes the agent rows a previous process left open. Only
-- those rows are in this index, so finding them costs the same with ten or
-- ten million stored messages; its condition is the recovery query's own.
CREATE INDEX IF NOT EXISTS idx_messages_open_runtime ON messages(created_at)
WHERE position = 'left' AND status IN ('work', 'pending')
  AND type IN ('text', 'thinking', 'acp_tool_call');
