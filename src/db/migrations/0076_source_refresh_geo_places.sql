-- source refresh geo places
ALTER TABLE sources ADD COLUMN refresh_on_reconnect INTEGER NOT NULL DEFAULT 0;
ALTER TABLE sources ADD COLUMN refresh_interval_minutes INTEGER;
ALTER TABLE sources ADD COLUMN last_refresh_attempt_at DATETIME;
ALTER TABLE sources ADD COLUMN next_refresh_at DATETIME;
CREATE INDEX IF NOT EXISTS idx_sources_refresh_due ON sources(status, next_refresh_at);
CREATE TABLE IF NOT EXISTS video_place_cache (
    video_id TEXT PRIMARY KEY NOT NULL,
    dataset_version TEXT NOT NULL,
    latitude REAL NOT NULL,
    longitude REAL NOT NULL,
    place_label TEXT,
    country_code TEXT,
    region_name TEXT,
    city_name TEXT,
    place_precision TEXT NOT NULL DEFAULT 'unknown',
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_video_place_cache_dataset_version ON video_place_cache(dataset_version);
CREATE INDEX IF NOT EXISTS idx_video_place_cache_place_label ON video_place_cache(place_label);
-- Watched sources keep their old behaviour of rescanning when the volume returns.
UPDATE sources SET refresh_on_reconnect = CASE WHEN COALESCE(watch, 0) = 1 THEN 1 ELSE 0 END;
