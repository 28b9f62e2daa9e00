-- add video rare event profiles
CREATE TABLE IF NOT EXISTS video_rare_event_profiles (
    id TEXT PRIMARY KEY NOT NULL,
    video_id TEXT NOT NULL REFERENCES videos(id) ON DELETE CASCADE,
    segment_id TEXT REFERENCES video_index_segments(id) ON DELETE CASCADE,
    scope_kind TEXT NOT NULL DEFAULT 'full_video',
    auto_run_enabled INTEGER NOT NULL DEFAULT 1,
    reference_windows_json TEXT NOT NULL DEFAULT '[]',
    scan_settings_json TEXT NOT NULL DEFAULT '{}',
    status TEXT NOT NULL DEFAULT 'idle',
    last_error TEXT,
    last_run_at TEXT,
    event_count INTEGER NOT NULL DEFAULT 0,
    animal_like_count INTEGER NOT NULL DEFAULT 0,
    person_like_count INTEGER NOT NULL DEFAULT 0,
    generic_motion_count INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_video_rare_event_profiles_full_video ON video_rare_event_profiles(video_id)
    WHERE scope_kind = 'full_video' AND segment_id IS NULL;
CREATE UNIQUE INDEX IF NOT EXISTS idx_video_rare_event_profiles_segment ON video_rare_event_profiles(segment_id)
    WHERE scope_kind = 'segment' AND segment_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_video_rare_event_profiles_video_scope ON video_rare_event_profiles(video_id, scope_kind);
-- 1. Rebuild the events with profile_id, every existing event belonging to its video's
--    whole-video profile. Nothing references the events, so moving them aside is safe; the
--    old indexes leave with the dropped table before the new ones are created.
DROP TABLE IF EXISTS video_rare_events_profile_upgrade_old;
ALTER TABLE video_rare_events RENAME TO video_rare_events_profile_upgrade_old;
CREATE TABLE video_rare_events (
    id TEXT PRIMARY KEY NOT NULL,
    profile_id TEXT REFERENCES video_rare_event_profiles(id) ON DELETE CASCADE,
    video_id TEXT NOT NULL REFERENCES videos(id) ON DELETE CASCADE,
    start_time REAL NOT NULL,
    end_time REAL NOT NULL,
    peak_time REAL NOT NULL,
    event_kind TEXT NOT NULL,
    reason TEXT NOT NULL,
    event_score REAL NOT NULL,
    motion_score REAL NOT NULL,
    novelty_score REAL NOT NULL,
    stability_penalty REAL NOT NULL DEFAULT 0,
    objectness_score REAL,
    semantic_hint TEXT,
    thumbnail_path TEXT,
    crop_path TEXT,
    review_state TEXT NOT NULL DEFAULT 'unreviewed',
    source TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
INSERT INTO video_rare_events (
    id, profile_id, video_id, start_time, end_time, peak_time, event_kind, reason, event_score,
    motion_score, novelty_score, stability_penalty, objectness_score, semantic_hint, thumbnail_path,
    crop_path, review_state, source, created_at, updated_at)
SELECT id, 'rare-profile-full:' || video_id, video_id, start_time, end_time, peak_time, event_kind, reason,
       event_score, motion_score, novelty_score, stability_penalty, objectness_score, semantic_hint,
       thumbnail_path, crop_path, review_state, source, created_at, updated_at
FROM video_rare_events_profile_upgrade_old;
DROP TABLE video_rare_events_profile_upgrade_old;
CREATE INDEX IF NOT EXISTS idx_video_rare_events_video_score ON video_rare_events(video_id, event_score DESC);
CREATE INDEX IF NOT EXISTS idx_video_rare_events_video_peak ON video_rare_events(video_id, peak_time);
CREATE INDEX IF NOT EXISTS idx_video_rare_events_video_review ON video_rare_events(video_id, review_state);
CREATE INDEX IF NOT EXISTS idx_video_rare_events_profile_score ON video_rare_events(profile_id, event_score DESC);
CREATE INDEX IF NOT EXISTS idx_video_rare_events_profile_peak ON video_rare_events(profile_id, peak_time);
CREATE INDEX IF NOT EXISTS idx_video_rare_events_profile_review ON video_rare_events(profile_id, review_state);
-- 2. A whole-video profile for every summary, carrying its outcome.
INSERT OR IGNORE INTO video_rare_event_profiles (
    id, video_id, segment_id, scope_kind, auto_run_enabled, reference_windows_json, scan_settings_json,
    status, last_error, last_run_at, event_count, animal_like_count, person_like_count,
    generic_motion_count, created_at, updated_at)
SELECT 'rare-profile-full:' || s.video_id, s.video_id, NULL, 'full_video', 1, '[]',
       '{"preset":"balanced","scanMode":"uniform","scanFps":2.0,"scanWidth":320,"diffThreshold":30,"minChangedRatio":0.0025,"mergeGapSec":1.5}',
       s.status, NULL, s.last_updated_at, s.event_count, s.animal_like_count, s.person_like_count,
       s.generic_motion_count,
       COALESCE(s.last_updated_at, strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
       COALESCE(s.last_updated_at, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
FROM video_rare_event_summaries s;
-- 3. Videos with events but no summary get a profile built from the events themselves.
INSERT OR IGNORE INTO video_rare_event_profiles (
    id, video_id, segment_id, scope_kind, auto_run_enabled, reference_windows_json, scan_settings_json,
    status, last_error, last_run_at, event_count, animal_like_count, person_like_count,
    generic_motion_count, created_at, updated_at)
SELECT 'rare-profile-full:' || e.video_id, e.video_id, NULL, 'full_video', 1, '[]',
       '{"preset":"balanced","scanMode":"uniform","scanFps":2.0,"scanWidth":320,"diffThreshold":30,"minChangedRatio":0.0025,"mergeGapSec":1.5}',
       'ready', NULL, MAX(e.updated_at), COUNT(*),
       SUM(e.event_kind = 'animal_like'),
       SUM(e.event_kind = 'person_like'),
       SUM(e.event_kind IN ('high_novelty', 'high_novelty_motion', 'object_like')),
       MIN(e.created_at), MAX(e.updated_at)
FROM video_rare_events e
GROUP BY e.video_id;
-- 4. Events still without a profile belong to their video's whole-video profile.
UPDATE video_rare_events SET profile_id = 'rare-profile-full:' || video_id WHERE profile_id IS NULL;
