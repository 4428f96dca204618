-- Normalises rows copied from the legacy desktop application: camelCase keys
-- of conversations.extra become snake_case, the legacy model list becomes one
-- model choice, team slots get the snake_case layout 1.0.1, nine tables are
-- rebuilt with the constraints of migration 1, and acp_session is backfilled.
-- Every statement is conditional or idempotent; on a new database nothing
-- changes. Runs with foreign keys off and legacy ALTER TABLE behaviour on.
--
-- JSON functions are applied only to text that json_valid accepts (inside a
-- CASE, whose branches SQLite evaluates lazily), so one malformed legacy value
-- cannot stop the migration.

-- A. Keys of conversations.extra.
UPDATE conversations
SET extra = json_remove(json_set(extra, '$.agent_name', json_extract(extra, '$.agentName')), '$.agentName')
WHERE CASE WHEN json_valid(extra)
           THEN json_extract(extra, '$.agentName') IS NOT NULL AND json_extract(extra, '$.agent_name') IS NULL
           ELSE 0 END;

UPDATE conversations
SET extra = json_remove(json_set(extra, '$.cli_path', json_extract(extra, '$.cliPath')), '$.cliPath')
WHERE CASE WHEN json_valid(extra)
           THEN json_extract(extra, '$.cliPath') IS NOT NULL AND json_extract(extra, '$.cli_path') IS NULL
           ELSE 0 END;

UPDATE conversations
SET extra = json_remove(json_set(extra, '$.current_model_id', json_extract(extra, '$.currentModelId')), '$.currentModelId')
WHERE CASE WHEN json_valid(extra)
           THEN json_extract(extra, '$.currentModelId') IS NOT NULL AND json_extract(extra, '$.current_model_id') IS NULL
           ELSE 0 END;

UPDATE conversations
SET extra = json_remove(json_set(extra, '$.session_mode', json_extract(extra, '$.sessionMode')), '$.sessionMode')
WHERE CASE WHEN json_valid(extra)
           THEN json_extract(extra, '$.sessionMode') IS NOT NULL AND json_extract(extra, '$.session_mode') IS NULL
           ELSE 0 END;

UPDATE conversations
SET extra = json_remove(json_set(extra, '$.custom_workspace', json_extract(extra, '$.customWorkspace')), '$.customWorkspace')
WHERE CASE WHEN json_valid(extra)
           THEN json_extract(extra, '$.customWorkspace') IS NOT NULL AND json_extract(extra, '$.custom_workspace') IS NULL
           ELSE 0 END;

UPDATE conversations
SET extra = json_remove(json_set(extra, '$.default_files', json_extract(extra, '$.defaultFiles')), '$.defaultFiles')
WHERE CASE WHEN json_valid(extra)
           THEN json_extract(extra, '$.defaultFiles') IS NOT NULL AND json_extract(extra, '$.default_files') IS NULL
           ELSE 0 END;

UPDATE conversations
SET extra = json_remove(json_set(extra, '$.acp_session_conversation_id', json_extract(extra, '$.acpSessionConversationId')), '$.acpSessionConversationId')
WHERE CASE WHEN json_valid(extra) THEN json_extract(extra, '$.acpSessionConversationId') IS NOT NULL ELSE 0 END;

UPDATE conversations
SET extra = json_remove(json_set(extra, '$.acp_session_id', json_extract(extra, '$.acpSessionId')), '$.acpSessionId')
WHERE CASE WHEN json_valid(extra) THEN json_extract(extra, '$.acpSessionId') IS NOT NULL ELSE 0 END;

UPDATE conversations
SET extra = json_remove(json_set(extra, '$.acp_session_updated_at', json_extract(extra, '$.acpSessionUpdatedAt')), '$.acpSessionUpdatedAt')
WHERE CASE WHEN json_valid(extra) THEN json_extract(extra, '$.acpSessionUpdatedAt') IS NOT NULL ELSE 0 END;

-- teamId is kept beside team_id.
UPDATE conversations
SET extra = json_set(extra, '$.team_id', json_extract(extra, '$.teamId'))
WHERE CASE WHEN json_valid(extra)
           THEN json_extract(extra, '$.teamId') IS NOT NULL AND json_extract(extra, '$.team_id') IS NULL
           ELSE 0 END;

UPDATE conversations
SET extra = json_remove(json_set(extra, '$.custom_agent_id', json_extract(extra, '$.customAgentId')), '$.customAgentId')
WHERE CASE WHEN json_valid(extra)
           THEN json_extract(extra, '$.customAgentId') IS NOT NULL AND json_extract(extra, '$.custom_agent_id') IS NULL
           ELSE 0 END;

-- Stale runtime caches.
UPDATE conversations
SET extra = json_remove(extra, '$.cachedConfigOptions', '$.loadedSkills', '$.lastContextLimit', '$.lastTokenUsage')
WHERE CASE WHEN json_valid(extra)
           THEN json_extract(extra, '$.cachedConfigOptions') IS NOT NULL OR json_extract(extra, '$.loadedSkills') IS NOT NULL
           ELSE 0 END;

UPDATE conversations
SET extra = json_remove(json_set(extra, '$.legacy_team_mcp_stdio_config', json_extract(extra, '$.teamMcpStdioConfig')), '$.teamMcpStdioConfig')
WHERE CASE WHEN json_valid(extra)
           THEN json_extract(extra, '$.teamMcpStdioConfig') IS NOT NULL AND json_extract(extra, '$.legacy_team_mcp_stdio_config') IS NULL
           ELSE 0 END;

-- B. The legacy model list becomes {provider_id, model, use_model}.
UPDATE conversations
SET model = json_object('provider_id', json_extract(model, '$.id'),
                        'model', json_extract(model, '$.useModel'),
                        'use_model', NULL)
WHERE model IS NOT NULL
  AND CASE WHEN json_valid(model)
           THEN json_type(model, '$.model') = 'array' AND json_extract(model, '$.useModel') IS NOT NULL
           ELSE 0 END;

-- C. Team slots, layout 1.0.0 (camelCase) to 1.0.1 (snake_case). An element
-- that is not an object reads as an empty one.
UPDATE teams
SET agents = (
        SELECT json_group_array(json_object(
            'slot_id', json_extract(slot.v, '$.slotId'),
            'name', COALESCE(json_extract(slot.v, '$.agentName'), json_extract(slot.v, '$.name'), ''),
            'role', CASE WHEN json_extract(slot.v, '$.role') IN ('lead', 'leader') THEN 'lead' ELSE 'teammate' END,
            'conversation_id', COALESCE(json_extract(slot.v, '$.conversationId'), json_extract(slot.v, '$.conversation_id'), ''),
            'backend', COALESCE(json_extract(slot.v, '$.agentType'), json_extract(slot.v, '$.backend'), ''),
            'model', COALESCE(json_extract(slot.v, '$.model'), ''),
            'status', COALESCE(json_extract(slot.v, '$.status'), 'pending'),
            'conversation_type', COALESCE(json_extract(slot.v, '$.conversationType'), json_extract(slot.v, '$.conversation_type'), ''),
            'cli_path', json_extract(slot.v, '$.cliPath'),
            'custom_agent_id', json_extract(slot.v, '$.customAgentId')))
        FROM (SELECT CASE WHEN type = 'object' THEN value ELSE '{}' END AS v
              FROM json_each(teams.agents) ORDER BY key) AS slot),
    agents_version = '1.0.1'
WHERE agents_version = '1.0.0'
  AND CASE WHEN json_valid(agents)
           THEN json_type(agents) = 'array' AND json_array_length(agents) > 0
                AND json_extract(agents, '$[0].slotId') IS NOT NULL
           ELSE 0 END;

UPDATE teams
SET agents_version = '1.0.1'
WHERE agents_version = '1.0.0'
  AND (agents = '[]'
       OR CASE WHEN json_valid(agents) THEN json_type(agents) = 'array' AND json_array_length(agents) = 0 ELSE 0 END);

-- D. Rebuild nine tables with the definitions of migration 1. A legacy row
-- that still breaks a constraint after the conversions (NOT NULL, CHECK,
-- repeated key) is left out rather than failing the copy; the legacy file it
-- came from is never changed, so it stays there.

CREATE TABLE _messages_new (
    id TEXT PRIMARY KEY NOT NULL,
    conversation_id TEXT NOT NULL,
    msg_id TEXT,
    type TEXT NOT NULL,
    content TEXT NOT NULL DEFAULT '{}',
    position TEXT CHECK (position IN ('left', 'right', 'center', 'pop')),
    status TEXT CHECK (status IN ('finish', 'pending', 'error', 'work')),
    hidden INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    FOREIGN KEY (conversation_id) REFERENCES conversations(id) ON DELETE CASCADE
);
INSERT OR IGNORE INTO _messages_new (id, conversation_id, msg_id, type, content, position, status, hidden, created_at)
SELECT id, conversation_id, msg_id, type, COALESCE(content, '{}'), position, status, COALESCE(hidden, 0), created_at
FROM messages;
ALTER TABLE messages RENAME TO _messages_old;
ALTER TABLE _messages_new RENAME TO messages;
DROP TABLE _messages_old;
CREATE INDEX IF NOT EXISTS idx_messages_conversation_id ON messages(conversation_id);
CREATE INDEX IF NOT EXISTS idx_messages_created_at ON messages(created_at);
CREATE INDEX IF NOT EXISTS idx_messages_type ON messages(type);
CREATE INDEX IF NOT EXISTS idx_messages_msg_id ON messages(msg_id);
CREATE INDEX IF NOT EXISTS idx_messages_conv_created ON messages(conversation_id, created_at);
CREATE INDEX IF NOT EXISTS idx_messages_conv_created_desc ON messages(conversation_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_messages_type_created ON messages(type, created_at DESC);

CREATE TABLE _assistant_sessions_new (
    id TEXT PRIMARY KEY NOT NULL,
    user_id TEXT NOT NULL,
    agent_type TEXT NOT NULL,
    conversation_id TEXT,
    workspace TEXT,
    chat_id TEXT,
    created_at INTEGER NOT NULL,
    last_activity INTEGER NOT NULL,
    FOREIGN KEY (user_id) REFERENCES assistant_users(id) ON DELETE CASCADE,
    FOREIGN KEY (conversation_id) REFERENCES conversations(id) ON DELETE SET NULL
);
INSERT OR IGNORE INTO _assistant_sessions_new (id, user_id, agent_type, conversation_id, workspace, chat_id, created_at, last_activity)
SELECT id, user_id, agent_type, conversation_id, workspace, chat_id, created_at, last_activity
FROM assistant_sessions;
ALTER TABLE assistant_sessions RENAME TO _assistant_sessions_old;
ALTER TABLE _assistant_sessions_new RENAME TO assistant_sessions;
DROP TABLE _assistant_sessions_old;
CREATE INDEX IF NOT EXISTS idx_assistant_sessions_user_id ON assistant_sessions(user_id);
CREATE INDEX IF NOT EXISTS idx_assistant_sessions_user_chat ON assistant_sessions(user_id, chat_id);

CREATE TABLE _conversations_new (
    id TEXT PRIMARY KEY NOT NULL,
    user_id TEXT NOT NULL,
    name TEXT NOT NULL,
    type TEXT NOT NULL,
    extra TEXT NOT NULL DEFAULT '{}',
    model TEXT,
    status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'running', 'finished')),
    source TEXT,
    channel_chat_id TEXT,
    pinned INTEGER NOT NULL DEFAULT 0,
    pinned_at INTEGER,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
);
INSERT OR IGNORE INTO _conversations_new (id, user_id, name, type, extra, model, status, source, channel_chat_id, pinned, pinned_at, created_at, updated_at)
SELECT id, user_id, name, type, COALESCE(extra, '{}'), model, COALESCE(status, 'pending'), source, channel_chat_id,
       COALESCE(pinned, 0), pinned_at, created_at, updated_at
FROM conversations;
ALTER TABLE conversations RENAME TO _conversations_old;
ALTER TABLE _conversations_new RENAME TO conversations;
DROP TABLE _conversations_old;
CREATE INDEX IF NOT EXISTS idx_conversations_user_id ON conversations(user_id);
CREATE INDEX IF NOT EXISTS idx_conversations_updated_at ON conversations(updated_at);
CREATE INDEX IF NOT EXISTS idx_conversations_type ON conversations(type);
CREATE INDEX IF NOT EXISTS idx_conversations_user_updated ON conversations(user_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_conversations_source ON conversations(source);
CREATE INDEX IF NOT EXISTS idx_conversations_source_updated ON conversations(source, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_conversations_source_chat ON conversations(source, channel_chat_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_conversations_cron_job_id ON conversations(json_extract(extra, '$.cronJobId'));

CREATE TABLE _teams_new (
    id TEXT PRIMARY KEY NOT NULL,
    user_id TEXT NOT NULL DEFAULT 'system_default_user',
    name TEXT NOT NULL,
    workspace TEXT NOT NULL DEFAULT '',
    workspace_mode TEXT NOT NULL DEFAULT 'shared',
    agents TEXT NOT NULL DEFAULT '[]',
    lead_agent_id TEXT,
    session_mode TEXT,
    agents_version TEXT NOT NULL DEFAULT '1.0.0',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
INSERT OR IGNORE INTO _teams_new (id, user_id, name, workspace, workspace_mode, agents, lead_agent_id, session_mode, agents_version, created_at, updated_at)
SELECT id, user_id, name, workspace, workspace_mode, agents, NULLIF(lead_agent_id, ''), session_mode,
       COALESCE(agents_version, '1.0.0'), created_at, updated_at
FROM teams;
ALTER TABLE teams RENAME TO _teams_old;
ALTER TABLE _teams_new RENAME TO teams;
DROP TABLE _teams_old;
CREATE INDEX IF NOT EXISTS idx_teams_user_id ON teams(user_id);
CREATE INDEX IF NOT EXISTS idx_teams_updated_at ON teams(updated_at);

CREATE TABLE _mailbox_new (
    id TEXT PRIMARY KEY NOT NULL,
    team_id TEXT NOT NULL,
    to_agent_id TEXT NOT NULL,
    from_agent_id TEXT NOT NULL,
    type TEXT NOT NULL CHECK (type IN ('message', 'idle_notification', 'shutdown_request')),
    content TEXT NOT NULL,
    summary TEXT,
    files TEXT,
    read INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL
);
INSERT OR IGNORE INTO _mailbox_new (id, team_id, to_agent_id, from_agent_id, type, content, summary, files, read, created_at)
SELECT id, team_id, to_agent_id, from_agent_id,
       CASE WHEN type IN ('message', 'idle_notification', 'shutdown_request') THEN type ELSE 'message' END,
       content, summary, files, read, created_at
FROM mailbox;
ALTER TABLE mailbox RENAME TO _mailbox_old;
ALTER TABLE _mailbox_new RENAME TO mailbox;
DROP TABLE _mailbox_old;
CREATE INDEX IF NOT EXISTS idx_mailbox_team_to_read ON mailbox(team_id, to_agent_id, read);
CREATE INDEX IF NOT EXISTS idx_mailbox_team_id ON mailbox(team_id);

CREATE TABLE _team_tasks_new (
    id TEXT PRIMARY KEY NOT NULL,
    team_id TEXT NOT NULL,
    subject TEXT NOT NULL,
    description TEXT,
    status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'in_progress', 'completed', 'deleted')),
    owner TEXT,
    blocked_by TEXT NOT NULL DEFAULT '[]',
    blocks TEXT NOT NULL DEFAULT '[]',
    metadata TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
INSERT OR IGNORE INTO _team_tasks_new (id, team_id, subject, description, status, owner, blocked_by, blocks, metadata, created_at, updated_at)
SELECT id, team_id, subject, description,
       CASE WHEN status IN ('pending', 'in_progress', 'completed', 'deleted') THEN status ELSE 'pending' END,
       owner, blocked_by, blocks, NULLIF(metadata, '{}'), created_at, updated_at
FROM team_tasks;
ALTER TABLE team_tasks RENAME TO _team_tasks_old;
ALTER TABLE _team_tasks_new RENAME TO team_tasks;
DROP TABLE _team_tasks_old;
CREATE INDEX IF NOT EXISTS idx_team_tasks_team_id ON team_tasks(team_id);

CREATE TABLE _assistant_plugins_new (
    id TEXT PRIMARY KEY NOT NULL,
    type TEXT NOT NULL,
    name TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 0,
    config TEXT NOT NULL,
    status TEXT,
    last_connected INTEGER,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
INSERT OR IGNORE INTO _assistant_plugins_new (id, type, name, enabled, config, status, last_connected, created_at, updated_at)
SELECT id, type, name, enabled, config, status, last_connected, created_at, updated_at
FROM assistant_plugins;
ALTER TABLE assistant_plugins RENAME TO _assistant_plugins_old;
ALTER TABLE _assistant_plugins_new RENAME TO assistant_plugins;
DROP TABLE _assistant_plugins_old;

CREATE TABLE _remote_agents_new (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL,
    protocol TEXT NOT NULL,
    url TEXT NOT NULL,
    auth_type TEXT NOT NULL,
    auth_token TEXT,
    allow_insecure INTEGER NOT NULL DEFAULT 0,
    avatar TEXT,
    description TEXT,
    device_id TEXT,
    device_public_key TEXT,
    device_private_key TEXT,
    device_token TEXT,
    status TEXT NOT NULL DEFAULT 'unknown',
    last_connected_at INTEGER,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
INSERT OR IGNORE INTO _remote_agents_new (id, name, protocol, url, auth_type, auth_token, allow_insecure, avatar, description,
                                          device_id, device_public_key, device_private_key, device_token, status,
                                          last_connected_at, created_at, updated_at)
SELECT id, name, protocol, url, auth_type, auth_token, COALESCE(allow_insecure, 0), avatar, description,
       device_id, device_public_key, device_private_key, device_token, COALESCE(status, 'unknown'),
       last_connected_at, created_at, updated_at
FROM remote_agents;
ALTER TABLE remote_agents RENAME TO _remote_agents_old;
ALTER TABLE _remote_agents_new RENAME TO remote_agents;
DROP TABLE _remote_agents_old;
CREATE INDEX IF NOT EXISTS idx_remote_agents_status ON remote_agents(status);

CREATE TABLE _cron_jobs_new (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    schedule_kind TEXT NOT NULL CHECK (schedule_kind IN ('at', 'every', 'cron')),
    schedule_value TEXT NOT NULL,
    schedule_tz TEXT,
    schedule_description TEXT,
    payload_message TEXT NOT NULL,
    execution_mode TEXT NOT NULL DEFAULT 'existing' CHECK (execution_mode IN ('existing', 'new_conversation')),
    agent_config TEXT,
    conversation_id TEXT NOT NULL,
    conversation_title TEXT,
    agent_type TEXT NOT NULL,
    created_by TEXT NOT NULL CHECK (created_by IN ('user', 'agent')),
    skill_content TEXT,
    description TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    next_run_at INTEGER,
    last_run_at INTEGER,
    last_status TEXT CHECK (last_status IN ('ok', 'error', 'skipped', 'missed')),
    last_error TEXT,
    run_count INTEGER NOT NULL DEFAULT 0,
    retry_count INTEGER NOT NULL DEFAULT 0,
    max_retries INTEGER NOT NULL DEFAULT 3
);
INSERT OR IGNORE INTO _cron_jobs_new (id, name, enabled, schedule_kind, schedule_value, schedule_tz, schedule_description,
                                      payload_message, execution_mode, agent_config, conversation_id, conversation_title,
                                      agent_type, created_by, skill_content, description, created_at, updated_at,
                                      next_run_at, last_run_at, last_status, last_error, run_count, retry_count, max_retries)
SELECT id, name, COALESCE(enabled, 1), schedule_kind, schedule_value, schedule_tz, schedule_description,
       payload_message, COALESCE(execution_mode, 'existing'), agent_config, conversation_id, conversation_title,
       agent_type, created_by, skill_content, description, created_at, updated_at,
       next_run_at, last_run_at, last_status, last_error, COALESCE(run_count, 0), COALESCE(retry_count, 0),
       COALESCE(max_retries, 3)
FROM cron_jobs;
ALTER TABLE cron_jobs RENAME TO _cron_jobs_old;
ALTER TABLE _cron_jobs_new RENAME TO cron_jobs;
DROP TABLE _cron_jobs_old;
CREATE INDEX IF NOT EXISTS idx_cron_jobs_conversation ON cron_jobs(conversation_id);
CREATE INDEX IF NOT EXISTS idx_cron_jobs_next_run ON cron_jobs(next_run_at) WHERE enabled = 1;
CREATE INDEX IF NOT EXISTS idx_cron_jobs_agent_type ON cron_jobs(agent_type);

-- E. One acp_session row per ACP conversation that names a session.
INSERT OR IGNORE INTO acp_session (conversation_id, agent_backend, agent_source, agent_id, session_id, session_status, session_config)
SELECT c.id, COALESCE(json_extract(c.extra, '$.backend'), ''), 'builtin', '', json_extract(c.extra, '$.acp_session_id'),
       'idle', '{}'
FROM conversations AS c
WHERE c.type = 'acp'
  AND CASE WHEN json_valid(c.extra) THEN json_extract(c.extra, '$.acp_session_id') IS NOT NULL ELSE 0 END
  AND NOT EXISTS (SELECT 1 FROM acp_session AS s WHERE s.conversation_id = c.id);
