-- A database file as an earlier release left it: detections without mmc_data and
-- detection_confidences, watchlist and alerts without note, alerts without is_read.
-- The store must append the missing columns at the end and keep every row.
CREATE TABLE detections (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp TEXT NOT NULL,
    num_plates INTEGER DEFAULT 0,
    plates TEXT,
    confidences TEXT,
    bboxes TEXT,
    processing_time REAL,
    detector_time REAL,
    ocr_time REAL,
    image_path TEXT,
    thumbnail_path TEXT,
    success INTEGER DEFAULT 1
);
CREATE INDEX idx_timestamp ON detections(timestamp DESC);
CREATE TABLE watchlist (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    plate TEXT NOT NULL,
    label TEXT DEFAULT '',
    created_at TEXT NOT NULL
);
CREATE TABLE alerts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp TEXT NOT NULL,
    plate TEXT NOT NULL,
    watchlist_label TEXT DEFAULT '',
    detection_id INTEGER,
    confidence REAL,
    FOREIGN KEY (detection_id) REFERENCES detections(id)
);
INSERT INTO detections (timestamp, num_plates, plates, confidences, bboxes, processing_time,
                        detector_time, ocr_time, image_path, thumbnail_path, success)
VALUES ('2024-05-01T10:15:00.250000', 1, '["AB123"]', '[91]', '[[10, 20, 110, 60]]', 0.25,
        0.1, 0.05, 'det_1.jpg', 'thumb_1.jpg', 1),
       ('2024-05-01T11:00:00', 0, '[]', '[]', '[]', 0.2, 0.1, 0.0, NULL, NULL, 1);
INSERT INTO watchlist (plate, label, created_at) VALUES ('AB123', 'Van', '2024-04-30T09:00:00');
INSERT INTO alerts (timestamp, plate, watchlist_label, detection_id, confidence)
VALUES ('2024-05-01T10:15:00.300000', 'AB123', 'Van', 1, 91.0);
