-- Qoder, Vibe and Kiro moved to new executables; ten agents get the
-- capabilities and authentication methods of their ACP handshake until a
-- live handshake fills them. Each statement touches only rows that still
-- hold the old values, so changes made by the user or by a handshake stay.

UPDATE agent_metadata
SET command = 'qodercli',
    agent_source_info = json_set(COALESCE(agent_source_info, '{}'), '$.binary_name', 'qodercli'),
    updated_at = CAST(strftime('%s', 'now') AS INTEGER) * 1000
WHERE id = '1e4afc51' AND command = 'qoder'
  AND CASE WHEN json_valid(COALESCE(agent_source_info, '{}'))
           THEN json_extract(COALESCE(agent_source_info, '{}'), '$.binary_name') = 'qoder' ELSE 0 END;

UPDATE agent_metadata
SET command = 'vibe-acp',
    args = '[]',
    agent_source_info = json_set(COALESCE(agent_source_info, '{}'), '$.binary_name', 'vibe-acp'),
    updated_at = CAST(strftime('%s', 'now') AS INTEGER) * 1000
WHERE id = '65d0f5b2' AND command = 'vibe' AND args = '[]'
  AND CASE WHEN json_valid(COALESCE(agent_source_info, '{}'))
           THEN json_extract(COALESCE(agent_source_info, '{}'), '$.binary_name') = 'vibe' ELSE 0 END;

UPDATE agent_metadata
SET command = 'kiro-cli-chat',
    agent_source_info = json_set(COALESCE(agent_source_info, '{}'), '$.binary_name', 'kiro-cli-chat'),
    updated_at = CAST(strftime('%s', 'now') AS INTEGER) * 1000
WHERE id = 'e044000d' AND command = 'kiro'
  AND CASE WHEN json_valid(COALESCE(agent_source_info, '{}'))
           THEN json_extract(COALESCE(agent_source_info, '{}'), '$.binary_name') = 'kiro' ELSE 0 END;

-- Qoder
UPDATE agent_metadata
SET agent_capabilities = '{"load_session":true,"prompt_capabilities":{"image":true,"audio":true,"embedded_context":true},"mcp_capabilities":{"http":true,"sse":true},"session_capabilities":{"list":{}}}',
    auth_methods = '[{"id":"qodercli-login","name":"Use qodercli login","description":"Use your existing qodercli login for this agent. If needed, sign in from qodercli first."},{"type":"env_var","id":"qoder-personal-access-token","name":"Use QODER_PERSONAL_ACCESS_TOKEN","description":"Requires `QODER_PERSONAL_ACCESS_TOKEN` in the agent environment.","vars":[{"name":"QODER_PERSONAL_ACCESS_TOKEN"}]}]',
    updated_at = CAST(strftime('%s', 'now') AS INTEGER) * 1000
WHERE id = '1e4afc51' AND agent_capabilities IS NULL AND auth_methods IS NULL;

-- Qwen
UPDATE agent_metadata
SET agent_capabilities = '{"load_session":true,"prompt_capabilities":{"image":true,"audio":true,"embedded_context":true},"mcp_capabilities":{"sse":true,"http":true},"session_capabilities":{"list":{},"resume":{}}}',
    auth_methods = '[{"id":"openai","name":"Use OpenAI API key","description":"Requires setting the `OPENAI_API_KEY` environment variable","_meta":{"type":"terminal","args":["--auth-type=openai"]}},{"id":"qwen-oauth","name":"Qwen OAuth","description":"Qwen OAuth (free tier discontinued 2026-04-15)","_meta":{"type":"terminal","args":["--auth-type=qwen-oauth"]}}]',
    updated_at = CAST(strftime('%s', 'now') AS INTEGER) * 1000
WHERE id = '26a946ed' AND agent_capabilities IS NULL AND auth_methods IS NULL;

-- Copilot
UPDATE agent_metadata
SET agent_capabilities = '{"load_session":true,"prompt_capabilities":{"image":true,"audio":false,"embedded_context":true},"mcp_capabilities":{"http":true,"sse":true},"session_capabilities":{"list":{}}}',
    auth_methods = '[{"id":"copilot-login","name":"Log in with Copilot CLI","description":"Run `copilot login` in the terminal","_meta":{"terminal-auth":{"command":"copilot","args":["login"],"label":"Copilot Login"}}}]',
    updated_at = CAST(strftime('%s', 'now') AS INTEGER) * 1000
WHERE id = '3cd9d436' AND agent_capabilities IS NULL AND auth_methods IS NULL;

-- Goose
UPDATE agent_metadata
SET agent_capabilities = '{"load_session":true,"prompt_capabilities":{"image":true,"audio":false,"embedded_context":true},"mcp_capabilities":{"http":true,"sse":false},"session_capabilities":{"list":{},"close":{}},"auth":{}}',
    auth_methods = '[{"id":"goose-provider","name":"Configure Provider","description":"Run `goose configure` to set up your AI provider and API key"}]',
    updated_at = CAST(strftime('%s', 'now') AS INTEGER) * 1000
WHERE id = '600c6601' AND agent_capabilities IS NULL AND auth_methods IS NULL;

-- Vibe
UPDATE agent_metadata
SET agent_capabilities = '{"load_session":true,"prompt_capabilities":{"audio":false,"embedded_context":true,"image":false},"session_capabilities":{"close":{},"fork":{},"list":{}}}',
    auth_methods = '[]',
    updated_at = CAST(strftime('%s', 'now') AS INTEGER) * 1000
WHERE id = '65d0f5b2' AND agent_capabilities IS NULL AND auth_methods IS NULL;

-- CodeBuddy
UPDATE agent_metadata
SET agent_capabilities = '{"load_session":true,"prompt_capabilities":{"image":true,"embedded_context":true},"mcp_capabilities":{"http":true,"sse":true},"delegate_tools_support":true}',
    auth_methods = '[{"id":"iOA","name":"Login with iOA","description":null},{"id":"external","name":"Login with Google/Github","description":null},{"id":"internal","name":"Login with WeChat","description":null},{"id":"selfhosted","name":"Login with Enterprise Domain","description":null}]',
    updated_at = CAST(strftime('%s', 'now') AS INTEGER) * 1000
WHERE id = '8b20fd41' AND agent_capabilities IS NULL AND auth_methods IS NULL;

-- Droid
UPDATE agent_metadata
SET agent_capabilities = '{"load_session":true,"prompt_capabilities":{"image":true,"embedded_context":true},"session_capabilities":{"list":{},"resume":{}},"_meta":{"terminal_output":true,"terminal-auth":true}}',
    auth_methods = '[{"id":"device-pairing","name":"Login","description":"Authenticate with Factory using a device pairing code in your browser."},{"id":"factory-api-key","name":"Factory API Key","description":"Authenticate using a Factory API key set in the FACTORY_API_KEY environment variable."}]',
    updated_at = CAST(strftime('%s', 'now') AS INTEGER) * 1000
WHERE id = 'da386544' AND agent_capabilities IS NULL AND auth_methods IS NULL;

-- Kiro
UPDATE agent_metadata
SET agent_capabilities = '{"load_session":true,"prompt_capabilities":{"image":true,"audio":false,"embedded_context":false},"mcp_capabilities":{"http":true,"sse":false},"session_capabilities":{}}',
    auth_methods = '[{"id":"kiro-login","name":"Kiro Login","description":"Run ''kiro-cli login'' in terminal to authenticate. See https://kiro.dev/docs/cli/authentication/"}]',
    updated_at = CAST(strftime('%s', 'now') AS INTEGER) * 1000
WHERE id = 'e044000d' AND agent_capabilities IS NULL AND auth_methods IS NULL;

-- Kimi
UPDATE agent_metadata
SET agent_capabilities = '{"load_session":true,"prompt_capabilities":{"audio":false,"embedded_context":true,"image":true},"mcp_capabilities":{"http":true,"sse":false},"session_capabilities":{"list":{},"resume":{}}}',
    auth_methods = '[{"_meta":{"terminal-auth":{"command":"kimi","args":["login"],"label":"Kimi Code Login","env":{},"type":"terminal"}},"description":"Run `kimi login` command in the terminal, then follow the instructions to finish login.","id":"login","name":"Login with Kimi account"}]',
    updated_at = CAST(strftime('%s', 'now') AS INTEGER) * 1000
WHERE id = 'e241c49c' AND agent_capabilities IS NULL AND auth_methods IS NULL;

-- Auggie
UPDATE agent_metadata
SET agent_capabilities = '{"load_session":true,"prompt_capabilities":{"image":true},"session_capabilities":{"list":{}}}',
    auth_methods = '[]',
    updated_at = CAST(strftime('%s', 'now') AS INTEGER) * 1000
WHERE id = 'eb895030' AND agent_capabilities IS NULL AND auth_methods IS NULL;
