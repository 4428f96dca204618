-- Claude Code and Codex CLI are launched from the managed Node runtime and
-- their managed ACP tool; the stored command is no longer used.

UPDATE agent_metadata
SET command = NULL,
    args = '[]',
    agent_source_info = CASE WHEN json_valid(COALESCE(agent_source_info, '{}'))
                             THEN json_remove(COALESCE(agent_source_info, '{}'), '$.bridge_binary')
                             ELSE agent_source_info END,
    updated_at = CAST(strftime('%s', 'now') AS INTEGER) * 1000
WHERE id = '2d23ff1c' AND agent_source = 'builtin' AND backend = 'claude';

UPDATE agent_metadata
SET command = NULL,
    args = '[]',
    agent_source_info = CASE WHEN json_valid(COALESCE(agent_source_info, '{}'))
                             THEN json_remove(COALESCE(agent_source_info, '{}'), '$.bridge_binary')
                             ELSE agent_source_info END,
    updated_at = CAST(strftime('%s', 'now') AS INTEGER) * 1000
WHERE id = '8e1acf31' AND agent_source = 'builtin' AND backend = 'codex';
