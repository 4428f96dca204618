-- A job's conversations carry its id under either spelling of the key that
-- clients have stored; the camel-case one has had its index since the
-- first schema. With both indexed, a job's list is two index lookups
-- instead of a read of every conversation's `extra`.
CREATE INDEX IF NOT EXISTS idx_conversations_cron_job_id_snake ON conversations(json_extract(extra, '$.cron_job_id'));
