<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>Tessivar</title>
<style>
  body { font-family: sans-serif; margin: 24px; color: #222; background: #fafafa; }
  h1 { font-size: 18px; color: #1f5fa8; }
  p { font-size: 13px; line-height: 1.6; }
</style>
</head>
<body>
<h1>Tessivar 代理服务器搜索</h1>
<p>这是演示用的关于页面，由本机的演示服务提供。</p>
<p>点击下方的“开始搜索”，选择国家后按“搜索”，即可从本机的演示代理列表服务取得代理服务器列表。</p>
<p>This is the demo about page, served on 127.0.0.1. Press the button below to turn to the
search page; the demo list service answers every country with the same sample list.</p>
</body>
</html>
