-- graph dirty triggers and retry backoff
ALTER TABLE graph_build_state ADD COLUMN last_attempt_at DATETIME;
ALTER TABLE graph_build_state ADD COLUMN failure_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE graph_build_state ADD COLUMN retry_after DATETIME;
CREATE INDEX IF NOT EXISTS idx_graph_build_state_dirty_retry ON graph_build_state(dirty, retry_after, updated_at);
CREATE INDEX IF NOT EXISTS idx_graph_build_state_last_error ON graph_build_state(last_error);
UPDATE graph_build_state SET failure_count = 0 WHERE failure_count IS NULL;
-- Any change to a video's source rows marks its graph dirty and clears the retry backoff,
-- so a failed rebuild is retried at once when its inputs change.
DROP TRIGGER IF EXISTS trg_graph_dirty_videos_ai;
CREATE TRIGGER trg_graph_dirty_videos_ai AFTER INSERT ON videos FOR EACH ROW BEGIN
    INSERT INTO graph_build_state (video_id, dirty, source_signature, updated_at)
    SELECT v, 1, '', CURRENT_TIMESTAMP FROM (SELECT NEW.id AS v) WHERE v IS NOT NULL
    ON CONFLICT(video_id) DO UPDATE SET
        dirty = 1, source_signature = '', updated_at = CURRENT_TIMESTAMP,
        retry_after = NULL, failure_count = 0, last_error = NULL;
END;
DROP TRIGGER IF EXISTS trg_graph_dirty_videos_au;
CREATE TRIGGER trg_graph_dirty_videos_au AFTER UPDATE ON videos FOR EACH ROW BEGIN
    INSERT INTO graph_build_state (video_id, dirty, source_signature, updated_at)
    SELECT v, 1, '', CURRENT_TIMESTAMP FROM (SELECT NEW.id AS v) WHERE v IS NOT NULL
    ON CONFLICT(video_id) DO UPDATE SET
        dirty = 1, source_signature = '', updated_at = CURRENT_TIMESTAMP,
        retry_after = NULL, failure_count = 0, last_error = NULL;
END;
DROP TRIGGER IF EXISTS trg_graph_dirty_videos_ad;
CREATE TRIGGER trg_graph_dirty_videos_ad AFTER DELETE ON videos FOR EACH ROW BEGIN
    DELETE FROM graph_edge_evidence WHERE edge_id IN (SELECT id FROM graph_edges WHERE video_id = OLD.id);
    DELETE FROM graph_edges WHERE video_id = OLD.id;
    DELETE FROM graph_nodes WHERE video_id = OLD.id;
    DELETE FROM graph_build_state WHERE video_id = OLD.id;
END;
DROP TRIGGER IF EXISTS trg_graph_dirty_transcriptions_ai;
CREATE TRIGGER trg_graph_dirty_transcriptions_ai AFTER INSERT ON transcriptions FOR EACH ROW BEGIN
    INSERT INTO graph_build_state (video_id, dirty, source_signature, updated_at)
    SELECT v, 1, '', CURRENT_TIMESTAMP FROM (SELECT NEW.video_id AS v) WHERE v IS NOT NULL
    ON CONFLICT(video_id) DO UPDATE SET
        dirty = 1, source_signature = '', updated_at = CURRENT_TIMESTAMP,
        retry_after = NULL, failure_count = 0, last_error = NULL;
END;
DROP TRIGGER IF EXISTS trg_graph_dirty_transcriptions_au;
CREATE TRIGGER trg_graph_dirty_transcriptions_au AFTER UPDATE ON transcriptions FOR EACH ROW BEGIN
    INSERT INTO graph_build_state (video_id, dirty, source_signature, updated_at)
    SELECT v, 1, '', CURRENT_TIMESTAMP FROM (SELECT NEW.video_id AS v UNION SELECT OLD.video_id) WHERE v IS NOT NULL
    ON CONFLICT(video_id) DO UPDATE SET
        dirty = 1, source_signature = '', updated_at = CURRENT_TIMESTAMP,
        retry_after = NULL, failure_count = 0, last_error = NULL;
END;
DROP TRIGGER IF EXISTS trg_graph_dirty_transcriptions_ad;
CREATE TRIGGER trg_graph_dirty_transcriptions_ad AFTER DELETE ON transcriptions FOR EACH ROW BEGIN
    INSERT INTO graph_build_state (video_id, dirty, source_signature, updated_at)
    SELECT v, 1, '', CURRENT_TIMESTAMP FROM (SELECT OLD.video_id AS v) WHERE v IS NOT NULL
    ON CONFLICT(video_id) DO UPDATE SET
        dirty = 1, source_signature = '', updated_at = CURRENT_TIMESTAMP,
        retry_after = NULL, failure_count = 0, last_error = NULL;
END;
DROP TRIGGER IF EXISTS trg_graph_dirty_scenes_ai;
CREATE TRIGGER trg_graph_dirty_scenes_ai AFTER INSERT ON scenes FOR EACH ROW BEGIN
    INSERT INTO graph_build_state (video_id, dirty, source_signature, updated_at)
    SELECT v, 1, '', CURRENT_TIMESTAMP FROM (SELECT NEW.video_id AS v) WHERE v IS NOT NULL
    ON CONFLICT(video_id) DO UPDATE SET
        dirty = 1, source_signature = '', updated_at = CURRENT_TIMESTAMP,
        retry_after = NULL, failure_count = 0, last_error = NULL;
END;
DROP TRIGGER IF EXISTS trg_graph_dirty_scenes_au;
CREATE TRIGGER trg_graph_dirty_scenes_au AFTER UPDATE ON scenes FOR EACH ROW BEGIN
    INSERT INTO graph_build_state (video_id, dirty, source_signature, updated_at)
    SELECT v, 1, '', CURRENT_TIMESTAMP FROM (SELECT NEW.video_id AS v UNION SELECT OLD.video_id) WHERE v IS NOT NULL
    ON CONFLICT(video_id) DO UPDATE SET
        dirty = 1, source_signature = '', updated_at = CURRENT_TIMESTAMP,
        retry_after = NULL, failure_count = 0, last_error = NULL;
END;
DROP TRIGGER IF EXISTS trg_graph_dirty_scenes_ad;
CREATE TRIGGER trg_graph_dirty_scenes_ad AFTER DELETE ON scenes FOR EACH ROW BEGIN
    INSERT INTO graph_build_state (video_id, dirty, source_signature, updated_at)
    SELECT v, 1, '', CURRENT_TIMESTAMP FROM (SELECT OLD.video_id AS v) WHERE v IS NOT NULL
    ON CONFLICT(video_id) DO UPDATE SET
        dirty = 1, source_signature = '', updated_at = CURRENT_TIMESTAMP,
        retry_after = NULL, failure_count = 0, last_error = NULL;
END;
DROP TRIGGER IF EXISTS trg_graph_dirty_highlights_ai;
CREATE TRIGGER trg_graph_dirty_highlights_ai AFTER INSERT ON highlights FOR EACH ROW BEGIN
    INSERT INTO graph_build_state (video_id, dirty, source_signature, updated_at)
    SELECT v, 1, '', CURRENT_TIMESTAMP FROM (SELECT NEW.video_id AS v) WHERE v IS NOT NULL
    ON CONFLICT(video_id) DO UPDATE SET
        dirty = 1, source_signature = '', updated_at = CURRENT_TIMESTAMP,
        retry_after = NULL, failure_count = 0, last_error = NULL;
END;
DROP TRIGGER IF EXISTS trg_graph_dirty_highlights_au;
CREATE TRIGGER trg_graph_dirty_highlights_au AFTER UPDATE ON highlights FOR EACH ROW BEGIN
    INSERT INTO graph_build_state (video_id, dirty, source_signature, updated_at)
    SELECT v, 1, '', CURRENT_TIMESTAMP FROM (SELECT NEW.video_id AS v UNION SELECT OLD.video_id) WHERE v IS NOT NULL
    ON CONFLICT(video_id) DO UPDATE SET
        dirty = 1, source_signature = '', updated_at = CURRENT_TIMESTAMP,
        retry_after = NULL, failure_count = 0, last_error = NULL;
END;
DROP TRIGGER IF EXISTS trg_graph_dirty_highlights_ad;
CREATE TRIGGER trg_graph_dirty_highlights_ad AFTER DELETE ON highlights FOR EACH ROW BEGIN
    INSERT INTO graph_build_state (video_id, dirty, source_signature, updated_at)
    SELECT v, 1, '', CURRENT_TIMESTAMP FROM (SELECT OLD.video_id AS v) WHERE v IS NOT NULL
    ON CONFLICT(video_id) DO UPDATE SET
        dirty = 1, source_signature = '', updated_at = CURRENT_TIMESTAMP,
        retry_after = NULL, failure_count = 0, last_error = NULL;
END;
DROP TRIGGER IF EXISTS trg_graph_dirty_topic_sections_ai;
CREATE TRIGGER trg_graph_dirty_topic_sections_ai AFTER INSERT ON topic_sections FOR EACH ROW BEGIN
    INSERT INTO graph_build_state (video_id, dirty, source_signature, updated_at)
    SELECT v, 1, '', CURRENT_TIMESTAMP FROM (SELECT NEW.video_id AS v) WHERE v IS NOT NULL
    ON CONFLICT(video_id) DO UPDATE SET
        dirty = 1, source_signature = '', updated_at = CURRENT_TIMESTAMP,
        retry_after = NULL, failure_count = 0, last_error = NULL;
END;
DROP TRIGGER IF EXISTS trg_graph_dirty_topic_sections_au;
CREATE TRIGGER trg_graph_dirty_topic_sections_au AFTER UPDATE ON topic_sections FOR EACH ROW BEGIN
    INSERT INTO graph_build_state (video_id, dirty, source_signature, updated_at)
    SELECT v, 1, '', CURRENT_TIMESTAMP FROM (SELECT NEW.video_id AS v UNION SELECT OLD.video_id) WHERE v IS NOT NULL
    ON CONFLICT(video_id) DO UPDATE SET
        dirty = 1, source_signature = '', updated_at = CURRENT_TIMESTAMP,
        retry_after = NULL, failure_count = 0, last_error = NULL;
END;
DROP TRIGGER IF EXISTS trg_graph_dirty_topic_sections_ad;
CREATE TRIGGER trg_graph_dirty_topic_sections_ad AFTER DELETE ON topic_sections FOR EACH ROW BEGIN
    INSERT INTO graph_build_state (video_id, dirty, source_signature, updated_at)
    SELECT v, 1, '', CURRENT_TIMESTAMP FROM (SELECT OLD.video_id AS v) WHERE v IS NOT NULL
    ON CONFLICT(video_id) DO UPDATE SET
        dirty = 1, source_signature = '', updated_at = CURRENT_TIMESTAMP,
        retry_after = NULL, failure_count = 0, last_error = NULL;
END;
DROP TRIGGER IF EXISTS trg_graph_dirty_face_appearances_ai;
CREATE TRIGGER trg_graph_dirty_face_appearances_ai AFTER INSERT ON face_appearances FOR EACH ROW BEGIN
    INSERT INTO graph_build_state (video_id, dirty, source_signature, updated_at)
    SELECT v, 1, '', CURRENT_TIMESTAMP FROM (SELECT NEW.video_id AS v) WHERE v IS NOT NULL
    ON CONFLICT(video_id) DO UPDATE SET
        dirty = 1, source_signature = '', updated_at = CURRENT_TIMESTAMP,
        retry_after = NULL, failure_count = 0, last_error = NULL;
END;
DROP TRIGGER IF EXISTS trg_graph_dirty_face_appearances_au;
CREATE TRIGGER trg_graph_dirty_face_appearances_au AFTER UPDATE ON face_appearances FOR EACH ROW BEGIN
    INSERT INTO graph_build_state (video_id, dirty, source_signature, updated_at)
    SELECT v, 1, '', CURRENT_TIMESTAMP FROM (SELECT NEW.video_id AS v UNION SELECT OLD.video_id) WHERE v IS NOT NULL
    ON CONFLICT(video_id) DO UPDATE SET
        dirty = 1, source_signature = '', updated_at = CURRENT_TIMESTAMP,
        retry_after = NULL, failure_count = 0, last_error = NULL;
END;
DROP TRIGGER IF EXISTS trg_graph_dirty_face_appearances_ad;
CREATE TRIGGER trg_graph_dirty_face_appearances_ad AFTER DELETE ON face_appearances FOR EACH ROW BEGIN
    INSERT INTO graph_build_state (video_id, dirty, source_signature, updated_at)
    SELECT v, 1, '', CURRENT_TIMESTAMP FROM (SELECT OLD.video_id AS v) WHERE v IS NOT NULL
    ON CONFLICT(video_id) DO UPDATE SET
        dirty = 1, source_signature = '', updated_at = CURRENT_TIMESTAMP,
        retry_after = NULL, failure_count = 0, last_error = NULL;
END;
DROP TRIGGER IF EXISTS trg_graph_dirty_scene_attributes_ai;
CREATE TRIGGER trg_graph_dirty_scene_attributes_ai AFTER INSERT ON scene_attributes FOR EACH ROW BEGIN
    INSERT INTO graph_build_state (video_id, dirty, source_signature, updated_at)
    SELECT v, 1, '', CURRENT_TIMESTAMP FROM (SELECT NEW.video_id AS v) WHERE v IS NOT NULL
    ON CONFLICT(video_id) DO UPDATE SET
        dirty = 1, source_signature = '', updated_at = CURRENT_TIMESTAMP,
        retry_after = NULL, failure_count = 0, last_error = NULL;
END;
DROP TRIGGER IF EXISTS trg_graph_dirty_scene_attributes_au;
CREATE TRIGGER trg_graph_dirty_scene_attributes_au AFTER UPDATE ON scene_attributes FOR EACH ROW BEGIN
    INSERT INTO graph_build_state (video_id, dirty, source_signature, updated_at)
    SELECT v, 1, '', CURRENT_TIMESTAMP FROM (SELECT NEW.video_id AS v UNION SELECT OLD.video_id) WHERE v IS NOT NULL
    ON CONFLICT(video_id) DO UPDATE SET
        dirty = 1, source_signature = '', updated_at = CURRENT_TIMESTAMP,
        retry_after = NULL, failure_count = 0, last_error = NULL;
END;
DROP TRIGGER IF EXISTS trg_graph_dirty_scene_attributes_ad;
CREATE TRIGGER trg_graph_dirty_scene_attributes_ad AFTER DELETE ON scene_attributes FOR EACH ROW BEGIN
    INSERT INTO graph_build_state (video_id, dirty, source_signature, updated_at)
    SELECT v, 1, '', CURRENT_TIMESTAMP FROM (SELECT OLD.video_id AS v) WHERE v IS NOT NULL
    ON CONFLICT(video_id) DO UPDATE SET
        dirty = 1, source_signature = '', updated_at = CURRENT_TIMESTAMP,
        retry_after = NULL, failure_count = 0, last_error = NULL;
END;
DROP TRIGGER IF EXISTS trg_graph_dirty_video_attributes_ai;
CREATE TRIGGER trg_graph_dirty_video_attributes_ai AFTER INSERT ON video_attributes FOR EACH ROW BEGIN
    INSERT INTO graph_build_state (video_id, dirty, source_signature, updated_at)
    SELECT v, 1, '', CURRENT_TIMESTAMP FROM (SELECT NEW.video_id AS v) WHERE v IS NOT NULL
    ON CONFLICT(video_id) DO UPDATE SET
        dirty = 1, source_signature = '', updated_at = CURRENT_TIMESTAMP,
        retry_after = NULL, failure_count = 0, last_error = NULL;
END;
DROP TRIGGER IF EXISTS trg_graph_dirty_video_attributes_au;
CREATE TRIGGER trg_graph_dirty_video_attributes_au AFTER UPDATE ON video_attributes FOR EACH ROW BEGIN
    INSERT INTO graph_build_state (video_id, dirty, source_signature, updated_at)
    SELECT v, 1, '', CURRENT_TIMESTAMP FROM (SELECT NEW.video_id AS v UNION SELECT OLD.video_id) WHERE v IS NOT NULL
    ON CONFLICT(video_id) DO UPDATE SET
        dirty = 1, source_signature = '', updated_at = CURRENT_TIMESTAMP,
        retry_after = NULL, failure_count = 0, last_error = NULL;
END;
DROP TRIGGER IF EXISTS trg_graph_dirty_video_attributes_ad;
CREATE TRIGGER trg_graph_dirty_video_attributes_ad AFTER DELETE ON video_attributes FOR EACH ROW BEGIN
    INSERT INTO graph_build_state (video_id, dirty, source_signature, updated_at)
    SELECT v, 1, '', CURRENT_TIMESTAMP FROM (SELECT OLD.video_id AS v) WHERE v IS NOT NULL
    ON CONFLICT(video_id) DO UPDATE SET
        dirty = 1, source_signature = '', updated_at = CURRENT_TIMESTAMP,
        retry_after = NULL, failure_count = 0, last_error = NULL;
END;
DROP TRIGGER IF EXISTS trg_graph_dirty_video_object_detections_ai;
CREATE TRIGGER trg_graph_dirty_video_object_detections_ai AFTER INSERT ON video_object_detections FOR EACH ROW BEGIN
    INSERT INTO graph_build_state (video_id, dirty, source_signature, updated_at)
    SELECT v, 1, '', CURRENT_TIMESTAMP FROM (SELECT NEW.video_id AS v) WHERE v IS NOT NULL
    ON CONFLICT(video_id) DO UPDATE SET
        dirty = 1, source_signature = '', updated_at = CURRENT_TIMESTAMP,
        retry_after = NULL, failure_count = 0, last_error = NULL;
END;
DROP TRIGGER IF EXISTS trg_graph_dirty_video_object_detections_au;
CREATE TRIGGER trg_graph_dirty_video_object_detections_au AFTER UPDATE ON video_object_detections FOR EACH ROW BEGIN
    INSERT INTO graph_build_state (video_id, dirty, source_signature, updated_at)
    SELECT v, 1, '', CURRENT_TIMESTAMP FROM (SELECT NEW.video_id AS v UNION SELECT OLD.video_id) WHERE v IS NOT NULL
    ON CONFLICT(video_id) DO UPDATE SET
        dirty = 1, source_signature = '', updated_at = CURRENT_TIMESTAMP,
        retry_after = NULL, failure_count = 0, last_error = NULL;
END;
DROP TRIGGER IF EXISTS trg_graph_dirty_video_object_detections_ad;
CREATE TRIGGER trg_graph_dirty_video_object_detections_ad AFTER DELETE ON video_object_detections FOR EACH ROW BEGIN
    INSERT INTO graph_build_state (video_id, dirty, source_signature, updated_at)
    SELECT v, 1, '', CURRENT_TIMESTAMP FROM (SELECT OLD.video_id AS v) WHERE v IS NOT NULL
    ON CONFLICT(video_id) DO UPDATE SET
        dirty = 1, source_signature = '', updated_at = CURRENT_TIMESTAMP,
        retry_after = NULL, failure_count = 0, last_error = NULL;
END;
DROP TRIGGER IF EXISTS trg_graph_dirty_transcription_translations_ai;
CREATE TRIGGER trg_graph_dirty_transcription_translations_ai AFTER INSERT ON transcription_translations FOR EACH ROW BEGIN
    INSERT INTO graph_build_state (video_id, dirty, source_signature, updated_at)
    SELECT v, 1, '', CURRENT_TIMESTAMP FROM (SELECT video_id AS v FROM transcriptions WHERE id = NEW.transcription_id UNION SELECT NEW.video_id) WHERE v IS NOT NULL
    ON CONFLICT(video_id) DO UPDATE SET
        dirty = 1, source_signature = '', updated_at = CURRENT_TIMESTAMP,
        retry_after = NULL, failure_count = 0, last_error = NULL;
END;
DROP TRIGGER IF EXISTS trg_graph_dirty_transcription_translations_au;
CREATE TRIGGER trg_graph_dirty_transcription_translations_au AFTER UPDATE ON transcription_translations FOR EACH ROW BEGIN
    INSERT INTO graph_build_state (video_id, dirty, source_signature, updated_at)
    SELECT v, 1, '', CURRENT_TIMESTAMP FROM (SELECT video_id AS v FROM transcriptions WHERE id = NEW.transcription_id UNION SELECT NEW.video_id UNION SELECT video_id FROM transcriptions WHERE id = OLD.transcription_id UNION SELECT OLD.video_id) WHERE v IS NOT NULL
    ON CONFLICT(video_id) DO UPDATE SET
        dirty = 1, source_signature = '', updated_at = CURRENT_TIMESTAMP,
        retry_after = NULL, failure_count = 0, last_error = NULL;
END;
DROP TRIGGER IF EXISTS trg_graph_dirty_transcription_translations_ad;
CREATE TRIGGER trg_graph_dirty_transcription_translations_ad AFTER DELETE ON transcription_translations FOR EACH ROW BEGIN
    INSERT INTO graph_build_state (video_id, dirty, source_signature, updated_at)
    SELECT v, 1, '', CURRENT_TIMESTAMP FROM (SELECT video_id AS v FROM transcriptions WHERE id = OLD.transcription_id UNION SELECT OLD.video_id) WHERE v IS NOT NULL
    ON CONFLICT(video_id) DO UPDATE SET
        dirty = 1, source_signature = '', updated_at = CURRENT_TIMESTAMP,
        retry_after = NULL, failure_count = 0, last_error = NULL;
END;
DROP TRIGGER IF EXISTS trg_graph_dirty_faces_ai;
CREATE TRIGGER trg_graph_dirty_faces_ai AFTER INSERT ON faces FOR EACH ROW BEGIN
    INSERT INTO graph_build_state (video_id, dirty, source_signature, updated_at)
    SELECT v, 1, '', CURRENT_TIMESTAMP FROM (SELECT video_id AS v FROM face_appearances WHERE face_id = NEW.id UNION SELECT video_id FROM transcriptions WHERE speaker_face_id = NEW.id) WHERE v IS NOT NULL
    ON CONFLICT(video_id) DO UPDATE SET
        dirty = 1, source_signature = '', updated_at = CURRENT_TIMESTAMP,
        retry_after = NULL, failure_count = 0, last_error = NULL;
END;
DROP TRIGGER IF EXISTS trg_graph_dirty_faces_au;
CREATE TRIGGER trg_graph_dirty_faces_au AFTER UPDATE ON faces FOR EACH ROW BEGIN
    INSERT INTO graph_build_state (video_id, dirty, source_signature, updated_at)
    SELECT v, 1, '', CURRENT_TIMESTAMP FROM (SELECT video_id AS v FROM face_appearances WHERE face_id = NEW.id UNION SELECT video_id FROM transcriptions WHERE speaker_face_id = NEW.id UNION SELECT video_id FROM face_appearances WHERE face_id = OLD.id UNION SELECT video_id FROM transcriptions WHERE speaker_face_id = OLD.id) WHERE v IS NOT NULL
    ON CONFLICT(video_id) DO UPDATE SET
        dirty = 1, source_signature = '', updated_at = CURRENT_TIMESTAMP,
        retry_after = NULL, failure_count = 0, last_error = NULL;
END;
DROP TRIGGER IF EXISTS trg_graph_dirty_faces_ad;
CREATE TRIGGER trg_graph_dirty_faces_ad AFTER DELETE ON faces FOR EACH ROW BEGIN
    INSERT INTO graph_build_state (video_id, dirty, source_signature, updated_at)
    SELECT v, 1, '', CURRENT_TIMESTAMP FROM (SELECT video_id AS v FROM face_appearances WHERE face_id = OLD.id UNION SELECT video_id FROM transcriptions WHERE speaker_face_id = OLD.id) WHERE v IS NOT NULL
    ON CONFLICT(video_id) DO UPDATE SET
        dirty = 1, source_signature = '', updated_at = CURRENT_TIMESTAMP,
        retry_after = NULL, failure_count = 0, last_error = NULL;
END;
DROP TRIGGER IF EXISTS trg_graph_dirty_attributes_ai;
CREATE TRIGGER trg_graph_dirty_attributes_ai AFTER INSERT ON attributes FOR EACH ROW BEGIN
    INSERT INTO graph_build_state (video_id, dirty, source_signature, updated_at)
    SELECT v, 1, '', CURRENT_TIMESTAMP FROM (SELECT video_id AS v FROM scene_attributes WHERE attribute_id = NEW.id UNION SELECT video_id FROM video_attributes WHERE attribute_id = NEW.id) WHERE v IS NOT NULL
    ON CONFLICT(video_id) DO UPDATE SET
        dirty = 1, source_signature = '', updated_at = CURRENT_TIMESTAMP,
        retry_after = NULL, failure_count = 0, last_error = NULL;
END;
DROP TRIGGER IF EXISTS trg_graph_dirty_attributes_au;
CREATE TRIGGER trg_graph_dirty_attributes_au AFTER UPDATE ON attributes FOR EACH ROW BEGIN
    INSERT INTO graph_build_state (video_id, dirty, source_signature, updated_at)
    SELECT v, 1, '', CURRENT_TIMESTAMP FROM (SELECT video_id AS v FROM scene_attributes WHERE attribute_id = NEW.id UNION SELECT video_id FROM video_attributes WHERE attribute_id = NEW.id UNION SELECT video_id FROM scene_attributes WHERE attribute_id = OLD.id UNION SELECT video_id FROM video_attributes WHERE attribute_id = OLD.id) WHERE v IS NOT NULL
    ON CONFLICT(video_id) DO UPDATE SET
        dirty = 1, source_signature = '', updated_at = CURRENT_TIMESTAMP,
        retry_after = NULL, failure_count = 0, last_error = NULL;
END;
DROP TRIGGER IF EXISTS trg_graph_dirty_attributes_ad;
CREATE TRIGGER trg_graph_dirty_attributes_ad AFTER DELETE ON attributes FOR EACH ROW BEGIN
    INSERT INTO graph_build_state (video_id, dirty, source_signature, updated_at)
    SELECT v, 1, '', CURRENT_TIMESTAMP FROM (SELECT video_id AS v FROM scene_attributes WHERE attribute_id = OLD.id UNION SELECT video_id FROM video_attributes WHERE attribute_id = OLD.id) WHERE v IS NOT NULL
    ON CONFLICT(video_id) DO UPDATE SET
        dirty = 1, source_signature = '', updated_at = CURRENT_TIMESTAMP,
        retry_after = NULL, failure_count = 0, last_error = NULL;
END;
