-- add canonical moments
CREATE TABLE IF NOT EXISTS video_canonical_moments (
    id TEXT PRIMARY KEY,
    video_id TEXT NOT NULL REFERENCES videos(id) ON DELETE CASCADE,
    source_kind TEXT NOT NULL CHECK (source_kind IN ('speech', 'visual', 'hybrid')),
    signal_profile TEXT NOT NULL CHECK (signal_profile IN ('speech_v1', 'visual_v1', 'hybrid_v1')),
    source_id TEXT NOT NULL,
    start_time REAL NOT NULL,
    end_time REAL NOT NULL,
    title TEXT,
    summary TEXT,
    transcript_excerpt TEXT,
    thumb_path TEXT,
    confidence REAL NOT NULL DEFAULT 0,
    score REAL NOT NULL DEFAULT 0,
    bucket TEXT NOT NULL CHECK (bucket IN ('highlights', 'needs_review', 'skipped')),
    manual_grade TEXT CHECK (manual_grade IN ('keep', 'maybe', 'skip')),
    speakers_json TEXT NOT NULL DEFAULT '[]',
    source_metadata_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CHECK (end_time > start_time)
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_video_canonical_moments_source ON video_canonical_moments(video_id, source_kind, source_id);
CREATE INDEX IF NOT EXISTS idx_video_canonical_moments_video_time ON video_canonical_moments(video_id, start_time, end_time);
CREATE INDEX IF NOT EXISTS idx_video_canonical_moments_video_kind_score ON video_canonical_moments(video_id, source_kind, score DESC);
-- Speech beats. Rows whose end is not after their start fail the CHECK and are skipped.
INSERT OR IGNORE INTO video_canonical_moments (
    id, video_id, source_kind, signal_profile, source_id, start_time, end_time, title, summary,
    transcript_excerpt, thumb_path, confidence, score, bucket, manual_grade, speakers_json,
    source_metadata_json, created_at, updated_at)
SELECT 'cm:speech:' || b.id, b.video_id, 'speech', 'speech_v1', b.id, b.start_time, b.end_time,
       COALESCE(NULLIF(trim(b.primary_speaker), ''), 'Moment'), b.text, b.text, NULL,
       COALESCE(b.confidence, 0), COALESCE(b.triage_score, 0), b.auto_bucket, b.manual_grade,
       CASE
           WHEN b.speaker_ids_json IS NULL OR trim(b.speaker_ids_json) = '' THEN '[]'
           WHEN json_valid(b.speaker_ids_json) THEN b.speaker_ids_json
           ELSE json_array(b.speaker_ids_json)
       END,
       json_object(
           'sourceTranscriptionIds', COALESCE(b.source_transcription_ids_json, '[]'),
           'signals', json_object(
               'clarity', COALESCE(b.clarity, 0),
               'novelty', COALESCE(b.novelty, 0),
               'reaction', COALESCE(b.reaction, 0),
               'decisionLikelihood', COALESCE(b.decision_likelihood, 0),
               'risk', COALESCE(b.risk, 0),
               'audioQuality', COALESCE(b.audio_quality, 0),
               'lowSignalScore', COALESCE(b.low_signal_score, 0)),
           'silenceRatio', COALESCE(b.silence_ratio, 0),
           'interruptionCount', COALESCE(b.interruption_count, 0),
           'autoBucket', b.auto_bucket,
           'manualGrade', b.manual_grade,
           'themeTags', b.theme_tags_json,
           'scoreVersion', COALESCE(b.score_version, 1)),
       COALESCE(b.created_at, CURRENT_TIMESTAMP),
       COALESCE(b.updated_at, CURRENT_TIMESTAMP)
FROM moment_beats b;
-- Visual candidates: confidence is the strongest of the three scores, which also sets the bucket.
INSERT OR IGNORE INTO video_canonical_moments (
    id, video_id, source_kind, signal_profile, source_id, start_time, end_time, title, summary,
    transcript_excerpt, thumb_path, confidence, score, bucket, manual_grade, speakers_json,
    source_metadata_json, created_at, updated_at)
SELECT 'cm:visual:' || c.id, c.video_id, 'visual', 'visual_v1', c.id, c.start_time, c.end_time,
       CASE c.candidate_kind WHEN 'keeper' THEN 'Keeper' WHEN 'moment' THEN 'Moment' ELSE 'Shot' END,
       c.metadata_json, NULL, NULL,
       c.best_score, c.novelty_score,
       CASE WHEN c.best_score >= 0.75 THEN 'highlights' WHEN c.best_score >= 0.45 THEN 'needs_review' ELSE 'skipped' END,
       NULL, '[]', c.metadata_json,
       COALESCE(c.created_at, CURRENT_TIMESTAMP),
       COALESCE(c.updated_at, CURRENT_TIMESTAMP)
FROM (SELECT *, max(boundary_score, keeper_score, novelty_score) AS best_score
      FROM visual_moment_candidates) c;
