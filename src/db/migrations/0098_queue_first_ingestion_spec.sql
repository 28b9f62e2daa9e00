-- queue first ingestion spec
ALTER TABLE ingestion_jobs RENAME COLUMN options_json TO spec_json;
ALTER TABLE ingestion_jobs ADD COLUMN next_spec_json TEXT;
ALTER TABLE ingestion_jobs ADD COLUMN blocked_reason TEXT;
-- Pending options now live in the queue; the index must go before the column can.
DROP INDEX IF EXISTS idx_videos_pending_options_created_at;
ALTER TABLE videos DROP COLUMN pending_options;
