-- add long video events
ALTER TABLE topic_sections ADD COLUMN source TEXT NOT NULL DEFAULT 'transcript';
ALTER TABLE chapters ADD COLUMN source TEXT NOT NULL DEFAULT 'ingestion';
UPDATE topic_sections SET source = 'transcript' WHERE source IS NULL OR trim(source) = '';
UPDATE chapters SET source = 'ingestion' WHERE source IS NULL OR trim(source) = '';
CREATE TABLE IF NOT EXISTS video_events (
    id TEXT PRIMARY KEY,
    video_id TEXT NOT NULL REFERENCES videos(id) ON DELETE CASCADE,
    start_time REAL NOT NULL,
    end_time REAL NOT NULL,
    title TEXT NOT NULL,
    summary TEXT,
    keywords_json TEXT NOT NULL DEFAULT '[]',
    section_text TEXT NOT NULL DEFAULT '',
    confidence REAL NOT NULL DEFAULT 0.0,
    source_scene_ids_json TEXT NOT NULL DEFAULT '[]',
    source TEXT NOT NULL DEFAULT 'long_video_enrichment',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_video_events_video_start ON video_events(video_id, start_time);
CREATE INDEX IF NOT EXISTS idx_video_events_video_confidence ON video_events(video_id, confidence DESC);
CREATE VIRTUAL TABLE IF NOT EXISTS video_events_fts USING fts5(
    video_id UNINDEXED,
    event_id UNINDEXED,
    start_time UNINDEXED,
    end_time UNINDEXED,
    title,
    summary,
    section_text,
    keywords
);
INSERT INTO video_events_fts (rowid, video_id, event_id, start_time, end_time, title, summary, section_text, keywords)
SELECT e.rowid, e.video_id, e.id, e.start_time, e.end_time,
       COALESCE(e.title, ''), COALESCE(e.summary, ''), COALESCE(e.section_text, ''), COALESCE(e.keywords_json, '')
FROM video_events e
WHERE e.rowid NOT IN (SELECT rowid FROM video_events_fts);
-- The full-text table keeps its own copy, so plain DELETEs (not the 'delete' command).
CREATE TRIGGER IF NOT EXISTS video_events_ai_fts AFTER INSERT ON video_events BEGIN
    INSERT INTO video_events_fts (rowid, video_id, event_id, start_time, end_time, title, summary, section_text, keywords)
    VALUES (NEW.rowid, NEW.video_id, NEW.id, NEW.start_time, NEW.end_time,
            COALESCE(NEW.title, ''), COALESCE(NEW.summary, ''), COALESCE(NEW.section_text, ''), COALESCE(NEW.keywords_json, ''));
END;
CREATE TRIGGER IF NOT EXISTS video_events_au_fts AFTER UPDATE ON video_events BEGIN
    DELETE FROM video_events_fts WHERE rowid = OLD.rowid;
    INSERT INTO video_events_fts (rowid, video_id, event_id, start_time, end_time, title, summary, section_text, keywords)
    VALUES (NEW.rowid, NEW.video_id, NEW.id, NEW.start_time, NEW.end_time,
            COALESCE(NEW.title, ''), COALESCE(NEW.summary, ''), COALESCE(NEW.section_text, ''), COALESCE(NEW.keywords_json, ''));
END;
CREATE TRIGGER IF NOT EXISTS video_events_ad_fts AFTER DELETE ON video_events BEGIN
    DELETE FROM video_events_fts WHERE rowid = OLD.rowid;
END;
