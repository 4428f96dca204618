-- Conversation times stored as REAL by older releases become INTEGER
-- milliseconds (the fraction is cut off).

UPDATE conversations SET created_at = CAST(created_at AS INTEGER) WHERE typeof(created_at) = 'real';
UPDATE conversations SET updated_at = CAST(updated_at AS INTEGER) WHERE typeof(updated_at) = 'real';
