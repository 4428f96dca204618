-- Hermes has no approve-everything mode.

UPDATE agent_metadata
SET yolo_id = NULL
WHERE id = '55f3ed1c' AND backend = 'hermes' AND agent_source = 'builtin';
