-- fix fts5 triggers
DROP TRIGGER IF EXISTS videos_ai_fts;

DROP TRIGGER IF EXISTS videos_au_fts;

DROP TRIGGER IF EXISTS videos_ad_fts;

DROP TRIGGER IF EXISTS scenes_ai_fts;

DROP TRIGGER IF EXISTS scenes_au_fts;

DROP TRIGGER IF EXISTS scenes_ad_fts;

DROP TRIGGER IF EXISTS transcriptions_ai_fts;

DROP TRIGGER IF EXISTS transcriptions_au_fts;

DROP TRIGGER IF EXISTS transcriptions_ad_fts;

-- The full-text tables keep their own copy of the text, so rows are removed
-- with plain deletes (the 'delete' command only serves external-content tables).
CREATE TRIGGER IF NOT EXISTS videos_ai_fts AFTER INSERT ON videos BEGIN
  INSERT INTO videos_fts (rowid, id, file_name, title, summary)
  VALUES (new.rowid, new.id, new.file_name, COALESCE(new.title, ''), COALESCE(new.summary, ''));
END;

CREATE TRIGGER IF NOT EXISTS videos_au_fts AFTER UPDATE ON videos BEGIN
  DELETE FROM videos_fts WHERE rowid = old.rowid;
  INSERT INTO videos_fts (rowid, id, file_name, title, summary)
  VALUES (new.rowid, new.id, new.file_name, COALESCE(new.title, ''), COALESCE(new.summary, ''));
END;

CREATE TRIGGER IF NOT EXISTS videos_ad_fts AFTER DELETE ON videos BEGIN
  DELETE FROM videos_fts WHERE rowid = old.rowid;
END;

CREATE TRIGGER IF NOT EXISTS scenes_ai_fts AFTER INSERT ON scenes BEGIN
  INSERT INTO scenes_fts (rowid, video_id, start_time, vision_description, summary)
  VALUES (new.rowid, new.video_id, new.start_time, COALESCE(new.vision_description, ''), COALESCE(new.summary, ''));
END;

CREATE TRIGGER IF NOT EXISTS scenes_au_fts AFTER UPDATE ON scenes BEGIN
  DELETE FROM scenes_fts WHERE rowid = old.rowid;
  INSERT INTO scenes_fts (rowid, video_id, start_time, vision_description, summary)
  VALUES (new.rowid, new.video_id, new.start_time, COALESCE(new.vision_description, ''), COALESCE(new.summary, ''));
END;

CREATE TRIGGER IF NOT EXISTS scenes_ad_fts AFTER DELETE ON scenes BEGIN
  DELETE FROM scenes_fts WHERE rowid = old.rowid;
END;

CREATE TRIGGER IF NOT EXISTS transcriptions_ai_fts AFTER INSERT ON transcriptions BEGIN
  INSERT INTO transcriptions_fts (rowid, video_id, speaker, text)
  VALUES (new.rowid, new.video_id, COALESCE(new.speaker, ''), COALESCE(new.text, ''));
END;

CREATE TRIGGER IF NOT EXISTS transcriptions_au_fts AFTER UPDATE ON transcriptions BEGIN
  DELETE FROM transcriptions_fts WHERE rowid = old.rowid;
  INSERT INTO transcriptions_fts (rowid, video_id, speaker, text)
  VALUES (new.rowid, new.video_id, COALESCE(new.speaker, ''), COALESCE(new.text, ''));
END;

CREATE TRIGGER IF NOT EXISTS transcriptions_ad_fts AFTER DELETE ON transcriptions BEGIN
  DELETE FROM transcriptions_fts WHERE rowid = old.rowid;
END;
