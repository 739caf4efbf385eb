-- Algorithm (VRS) modules, one row per module, kept by the web service's
-- module routes; fconfig holds "maxdis=..&nrtk=..&vrsnum=..". fcode is kept
-- unique, which the routes' own check cannot guarantee under concurrent
-- requests. The server never creates or alters the table; deployments create
-- it with this statement.
CREATE TABLE cors_algmodule (
  fid         VARCHAR(12)   NOT NULL,
  fcode       VARCHAR(64)   NULL,
  fname       VARCHAR(128)  NULL,
  falgtype    VARCHAR(64)   NULL,
  fconfig     VARCHAR(1024) NULL,
  fstate      INT           NOT NULL DEFAULT 0,
  fuptime     DATETIME      NULL,
  fcreatetime DATETIME      NULL,
  fregion     TEXT          NULL,
  PRIMARY KEY (fid),
  UNIQUE KEY uk_cors_algmodule_code (fcode)
) DEFAULT CHARSET=utf8mb4;
