-- add cloud acceleration import ack
ALTER TABLE cloud_acceleration_submissions ADD COLUMN import_ack_at INTEGER;
CREATE INDEX IF NOT EXISTS idx_cloud_acceleration_submissions_import_ack ON cloud_acceleration_submissions(import_ack_at, state);
