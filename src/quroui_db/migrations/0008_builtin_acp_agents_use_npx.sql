-- The three agents launched through bun are launched through npx instead.

UPDATE agent_metadata
SET command = 'npx',
    args = '["-y","@agentclientprotocol/claude-agent-acp@0.39.0"]',
    agent_source_info = CASE WHEN json_valid(COALESCE(agent_source_info, '{}'))
                             THEN json_set(COALESCE(agent_source_info, '{}'), '$.bridge_binary', 'npx')
                             ELSE agent_source_info END,
    updated_at = CAST(strftime('%s', 'now') AS INTEGER) * 1000
WHERE id = '2d23ff1c' AND agent_source = 'builtin' AND backend = 'claude' AND command = 'bun';

UPDATE agent_metadata
SET command = 'npx',
    args = '["-y","@zed-industries/codex-acp@0.14.0"]',
    agent_source_info = CASE WHEN json_valid(COALESCE(agent_source_info, '{}'))
                             THEN json_set(COALESCE(agent_source_info, '{}'), '$.bridge_binary', 'npx')
                             ELSE agent_source_info END,
    updated_at = CAST(strftime('%s', 'now') AS INTEGER) * 1000
WHERE id = '8e1acf31' AND agent_source = 'builtin' AND backend = 'codex' AND command = 'bun';

UPDATE agent_metadata
SET command = 'npx',
    args = '["-y","--package","@tencent-ai/codebuddy-code@2.97.0","codebuddy","--acp"]',
    agent_source_info = CASE WHEN json_valid(COALESCE(agent_source_info, '{}'))
                             THEN json_set(COALESCE(agent_source_info, '{}'), '$.bridge_binary', 'npx')
                             ELSE agent_source_info END,
    updated_at = CAST(strftime('%s', 'now') AS INTEGER) * 1000
WHERE id = '8b20fd41' AND agent_source = 'builtin' AND backend = 'codebuddy' AND command = 'bun';
