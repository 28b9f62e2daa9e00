-- add transcription translations
CREATE TABLE IF NOT EXISTS transcription_translations (
  id TEXT PRIMARY KEY,
  video_id TEXT NOT NULL REFERENCES videos(id) ON DELETE CASCADE,
  transcription_id TEXT NOT NULL REFERENCES transcriptions(id) ON DELETE CASCADE,
  target_language TEXT NOT NULL,
  translated_text TEXT NOT NULL,
  source_engine TEXT NOT NULL,
  is_fallback INTEGER NOT NULL DEFAULT 0,
  source_text TEXT NOT NULL,
  source_start_time REAL NOT NULL,
  source_end_time REAL NOT NULL,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_transcription_translations_segment_lang
ON transcription_translations(transcription_id, target_language);

CREATE INDEX IF NOT EXISTS idx_transcription_translations_video_lang
ON transcription_translations(video_id, target_language);
