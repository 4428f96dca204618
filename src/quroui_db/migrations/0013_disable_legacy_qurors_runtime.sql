-- The internal engine row stays for old conversations but is disabled.

UPDATE agent_metadata
SET icon = NULL,
    name = 'Legacy Runtime',
    enabled = 0,
    native_skills_dirs = NULL,
    behavior_policy = '{}',
    updated_at = CAST(strftime('%s', 'now') AS INTEGER) * 1000
                 + CAST(substr(strftime('%f', 'now'), 4) AS INTEGER)
WHERE id = '632f31d2' AND agent_type = 'qurors' AND agent_source = 'internal';
