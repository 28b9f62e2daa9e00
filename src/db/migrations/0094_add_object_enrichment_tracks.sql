-- add object enrichment tracks
ALTER TABLE video_object_detections ADD COLUMN normalized_box_json TEXT;
ALTER TABLE video_object_detections ADD COLUMN attributes_json TEXT;
ALTER TABLE video_object_detections ADD COLUMN mask_artifact_path TEXT;
ALTER TABLE video_object_detections ADD COLUMN track_id TEXT;
ALTER TABLE video_object_detections ADD COLUMN detector TEXT;
ALTER TABLE video_object_detections ADD COLUMN prompt_text TEXT;
CREATE TABLE IF NOT EXISTS video_object_tracks (
    id TEXT PRIMARY KEY,
    video_id TEXT NOT NULL,
    label TEXT NOT NULL,
    confidence REAL NOT NULL,
    start_time REAL,
    end_time REAL,
    source TEXT NOT NULL DEFAULT 'zarvo_object_enrichment',
    track_key TEXT,
    attributes_json TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_video_object_tracks_video_label ON video_object_tracks(video_id, label);
CREATE INDEX IF NOT EXISTS idx_video_object_tracks_video_start_time ON video_object_tracks(video_id, start_time);
CREATE INDEX IF NOT EXISTS idx_video_object_tracks_video_track_key ON video_object_tracks(video_id, track_key);
DROP TRIGGER IF EXISTS trg_graph_dirty_video_object_tracks_ai;
CREATE TRIGGER trg_graph_dirty_video_object_tracks_ai AFTER INSERT ON video_object_tracks FOR EACH ROW BEGIN
    INSERT INTO graph_build_state (video_id, dirty, source_signature, updated_at)
    SELECT v, 1, '', CURRENT_TIMESTAMP FROM (SELECT NEW.video_id AS v) WHERE v IS NOT NULL
    ON CONFLICT(video_id) DO UPDATE SET
        dirty = 1, source_signature = '', updated_at = CURRENT_TIMESTAMP,
        retry_after = NULL, failure_count = 0, last_error = NULL;
END;
DROP TRIGGER IF EXISTS trg_graph_dirty_video_object_tracks_au;
CREATE TRIGGER trg_graph_dirty_video_object_tracks_au AFTER UPDATE ON video_object_tracks FOR EACH ROW BEGIN
    INSERT INTO graph_build_state (video_id, dirty, source_signature, updated_at)
    SELECT v, 1, '', CURRENT_TIMESTAMP FROM (SELECT NEW.video_id AS v UNION SELECT OLD.video_id) WHERE v IS NOT NULL
    ON CONFLICT(video_id) DO UPDATE SET
        dirty = 1, source_signature = '', updated_at = CURRENT_TIMESTAMP,
        retry_after = NULL, failure_count = 0, last_error = NULL;
END;
DROP TRIGGER IF EXISTS trg_graph_dirty_video_object_tracks_ad;
CREATE TRIGGER trg_graph_dirty_video_object_tracks_ad AFTER DELETE ON video_object_tracks FOR EACH ROW BEGIN
    INSERT INTO graph_build_state (video_id, dirty, source_signature, updated_at)
    SELECT v, 1, '', CURRENT_TIMESTAMP FROM (SELECT OLD.video_id AS v) WHERE v IS NOT NULL
    ON CONFLICT(video_id) DO UPDATE SET
        dirty = 1, source_signature = '', updated_at = CURRENT_TIMESTAMP,
        retry_after = NULL, failure_count = 0, last_error = NULL;
END;
