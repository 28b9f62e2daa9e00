-- nas offline resync
ALTER TABLE sources ADD COLUMN last_seen_at DATETIME;
ALTER TABLE sources ADD COLUMN last_successful_scan_at DATETIME;
ALTER TABLE sources ADD COLUMN resync_cursor TEXT;
ALTER TABLE videos ADD COLUMN availability_status TEXT NOT NULL DEFAULT 'available';
ALTER TABLE videos ADD COLUMN file_hash_hint TEXT;
CREATE INDEX IF NOT EXISTS idx_videos_source_availability ON videos(source_id, availability_status);
CREATE INDEX IF NOT EXISTS idx_sources_status_last_seen ON sources(status, last_seen_at);
UPDATE videos SET availability_status = 'available'
WHERE availability_status IS NULL OR trim(availability_status) = '';
UPDATE sources SET last_seen_at = COALESCE(updated_at, created_at)
WHERE last_seen_at IS NULL;
UPDATE sources SET last_successful_scan_at = COALESCE(last_scanned, updated_at, created_at)
WHERE last_successful_scan_at IS NULL;
