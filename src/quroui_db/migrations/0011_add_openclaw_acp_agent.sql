-- OpenClaw as an ACP agent. An existing row with this id gets the catalogue
-- values back and keeps its creation time and handshake data.

INSERT INTO agent_metadata
    (id, icon, name, backend, agent_type, agent_source, agent_source_info, enabled, command, args, env,
     native_skills_dirs, behavior_policy, yolo_id, sort_order, created_at, updated_at)
SELECT 'b7e8a9c4', '/api/assets/logos/tools/openclaw.svg', 'OpenClaw', 'openclaw', 'acp', 'builtin',
       '{"binary_name":"openclaw"}', 1, 'openclaw', '["acp"]', '[]', NULL, '{"supports_side_question":false}',
       NULL, 3140, now.ms, now.ms
FROM (SELECT CAST(strftime('%s', 'now') AS INTEGER) * 1000
             + CAST(substr(strftime('%f', 'now'), 4) AS INTEGER) AS ms) AS now
WHERE true
ON CONFLICT (id) DO UPDATE SET
    icon = excluded.icon,
    name = excluded.name,
    backend = excluded.backend,
    agent_type = excluded.agent_type,
    agent_source = excluded.agent_source,
    agent_source_info = excluded.agent_source_info,
    enabled = excluded.enabled,
    command = excluded.command,
    args = excluded.args,
    env = excluded.env,
    native_skills_dirs = excluded.native_skills_dirs,
    behavior_policy = excluded.behavior_policy,
    yolo_id = excluded.yolo_id,
    sort_order = excluded.sort_order,
    updated_at = excluded.updated_at;
