-- add fts5 keyword search
CREATE VIRTUAL TABLE IF NOT EXISTS videos_fts USING fts5(
  id UNINDEXED,
  file_name,
  title,
  summary
);

CREATE VIRTUAL TABLE IF NOT EXISTS scenes_fts USING fts5(
  video_id UNINDEXED,
  vision_description,
  summary
);

CREATE VIRTUAL TABLE IF NOT EXISTS transcriptions_fts USING fts5(
  video_id UNINDEXED,
  speaker UNINDEXED,
  text
);

INSERT INTO videos_fts (rowid, id, file_name, title, summary)
SELECT rowid, id, COALESCE(file_name, ''), COALESCE(title, ''), COALESCE(summary, '')
FROM videos
WHERE rowid NOT IN (SELECT rowid FROM videos_fts);

INSERT INTO scenes_fts (rowid, video_id, vision_description, summary)
SELECT rowid, video_id, COALESCE(vision_description, ''), COALESCE(summary, '')
FROM scenes
WHERE rowid NOT IN (SELECT rowid FROM scenes_fts);

INSERT INTO transcriptions_fts (rowid, video_id, speaker, text)
SELECT rowid, video_id, COALESCE(speaker, ''), COALESCE(text, '')
FROM transcriptions
WHERE rowid NOT IN (SELECT rowid FROM transcriptions_fts);

CREATE TRIGGER IF NOT EXISTS videos_ai_fts AFTER INSERT ON videos BEGIN
  INSERT INTO videos_fts (rowid, id, file_name, title, summary)
  VALUES (new.rowid, new.id, new.file_name, COALESCE(new.title, ''), COALESCE(new.summary, ''));
END;

CREATE TRIGGER IF NOT EXISTS videos_au_fts AFTER UPDATE ON videos BEGIN
  INSERT INTO videos_fts (videos_fts, rowid, id, file_name, title, summary)
  VALUES ('delete', old.rowid, old.id, old.file_name, COALESCE(old.title, ''), COALESCE(old.summary, ''));
  INSERT INTO videos_fts (rowid, id, file_name, title, summary)
  VALUES (new.rowid, new.id, new.file_name, COALESCE(new.title, ''), COALESCE(new.summary, ''));
END;

CREATE TRIGGER IF NOT EXISTS videos_ad_fts AFTER DELETE ON videos BEGIN
  INSERT INTO videos_fts (videos_fts, rowid, id, file_name, title, summary)
  VALUES ('delete', old.rowid, old.id, old.file_name, COALESCE(old.title, ''), COALESCE(old.summary, ''));
END;

CREATE TRIGGER IF NOT EXISTS scenes_ai_fts AFTER INSERT ON scenes BEGIN
  INSERT INTO scenes_fts (rowid, video_id, vision_description, summary)
  VALUES (new.rowid, new.video_id, COALESCE(new.vision_description, ''), COALESCE(new.summary, ''));
END;

CREATE TRIGGER IF NOT EXISTS scenes_au_fts AFTER UPDATE ON scenes BEGIN
  INSERT INTO scenes_fts (scenes_fts, rowid, video_id, vision_description, summary)
  VALUES ('delete', old.rowid, old.video_id, COALESCE(old.vision_description, ''), COALESCE(old.summary, ''));
  INSERT INTO scenes_fts (rowid, video_id, vision_description, summary)
  VALUES (new.rowid, new.video_id, COALESCE(new.vision_description, ''), COALESCE(new.summary, ''));
END;

CREATE TRIGGER IF NOT EXISTS scenes_ad_fts AFTER DELETE ON scenes BEGIN
  INSERT INTO scenes_fts (scenes_fts, rowid, video_id, vision_description, summary)
  VALUES ('delete', old.rowid, old.video_id, COALESCE(old.vision_description, ''), COALESCE(old.summary, ''));
END;

CREATE TRIGGER IF NOT EXISTS transcriptions_ai_fts AFTER INSERT ON transcriptions BEGIN
  INSERT INTO transcriptions_fts (rowid, video_id, speaker, text)
  VALUES (new.rowid, new.video_id, COALESCE(new.speaker, ''), COALESCE(new.text, ''));
END;

CREATE TRIGGER IF NOT EXISTS transcriptions_au_fts AFTER UPDATE ON transcriptions BEGIN
  INSERT INTO transcriptions_fts (transcriptions_fts, rowid, video_id, speaker, text)
  VALUES ('delete', old.rowid, old.video_id, COALESCE(old.speaker, ''), COALESCE(old.text, ''));
  INSERT INTO transcriptions_fts (rowid, video_id, speaker, text)
  VALUES (new.rowid, new.video_id, COALESCE(new.speaker, ''), COALESCE(new.text, ''));
END;

CREATE TRIGGER IF NOT EXISTS transcriptions_ad_fts AFTER DELETE ON transcriptions BEGIN
  INSERT INTO transcriptions_fts (transcriptions_fts, rowid, video_id, speaker, text)
  VALUES ('delete', old.rowid, old.video_id, COALESCE(old.speaker, ''), COALESCE(old.text, ''));
END;
