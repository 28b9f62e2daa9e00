-- add smart collection materialization
CREATE TABLE IF NOT EXISTS smart_collection_members (
  collection_id TEXT NOT NULL REFERENCES collections(id) ON DELETE CASCADE,
  video_id TEXT NOT NULL REFERENCES videos(id) ON DELETE CASCADE,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (collection_id, video_id)
);

CREATE INDEX IF NOT EXISTS idx_smart_collection_members_collection ON smart_collection_members(collection_id);

CREATE INDEX IF NOT EXISTS idx_smart_collection_members_video ON smart_collection_members(video_id);

CREATE TABLE IF NOT EXISTS smart_collection_refresh (
  collection_id TEXT PRIMARY KEY REFERENCES collections(id) ON DELETE CASCADE,
  last_refreshed_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  source_version INTEGER NOT NULL DEFAULT 0,
  last_error TEXT
);

CREATE TABLE IF NOT EXISTS smart_collection_change_log (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  version INTEGER NOT NULL DEFAULT 0,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

INSERT OR IGNORE INTO smart_collection_change_log (id, version, updated_at)
VALUES (1, 0, CURRENT_TIMESTAMP);

INSERT OR IGNORE INTO app_settings (key, value, created_at)
VALUES ('partition_read_from_unified', 'false', unixepoch());

CREATE TRIGGER IF NOT EXISTS trg_smart_collection_video_insert AFTER INSERT ON videos BEGIN
  UPDATE smart_collection_change_log SET version = version + 1, updated_at = CURRENT_TIMESTAMP WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_smart_collection_video_update AFTER UPDATE ON videos BEGIN
  UPDATE smart_collection_change_log SET version = version + 1, updated_at = CURRENT_TIMESTAMP WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_smart_collection_video_delete AFTER DELETE ON videos BEGIN
  UPDATE smart_collection_change_log SET version = version + 1, updated_at = CURRENT_TIMESTAMP WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_smart_collection_scene_insert AFTER INSERT ON scenes BEGIN
  UPDATE smart_collection_change_log SET version = version + 1, updated_at = CURRENT_TIMESTAMP WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_smart_collection_scene_update AFTER UPDATE ON scenes BEGIN
  UPDATE smart_collection_change_log SET version = version + 1, updated_at = CURRENT_TIMESTAMP WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_smart_collection_scene_delete AFTER DELETE ON scenes BEGIN
  UPDATE smart_collection_change_log SET version = version + 1, updated_at = CURRENT_TIMESTAMP WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_smart_collection_transcription_insert AFTER INSERT ON transcriptions BEGIN
  UPDATE smart_collection_change_log SET version = version + 1, updated_at = CURRENT_TIMESTAMP WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_smart_collection_transcription_update AFTER UPDATE ON transcriptions BEGIN
  UPDATE smart_collection_change_log SET version = version + 1, updated_at = CURRENT_TIMESTAMP WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_smart_collection_transcription_delete AFTER DELETE ON transcriptions BEGIN
  UPDATE smart_collection_change_log SET version = version + 1, updated_at = CURRENT_TIMESTAMP WHERE id = 1;
END;
