-- Sessions that a password change ended stay ended across restarts, whatever
-- signing secret the next start uses: no token issued before this second
-- (seconds since the epoch) counts for the user.

ALTER TABLE users ADD COLUMN tokens_valid_after INTEGER;
