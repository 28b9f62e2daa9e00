-- add transcription speaker
ALTER TABLE transcriptions ADD COLUMN speaker TEXT;

ALTER TABLE transcriptions ADD COLUMN speaker_face_id TEXT;

CREATE INDEX IF NOT EXISTS idx_transcriptions_speaker_face ON transcriptions(speaker_face_id);
